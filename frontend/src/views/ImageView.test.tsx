import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { GenerateRequest } from "../bridge/types";
import { mountImage, resetViews, row } from "../testing/genViews";

vi.mock("./blocks/imageLoader", async (importOriginal) => {
  const { fakeLoader } = await import("../testing/fakeLoader");
  return { ...(await importOriginal<typeof import("./blocks/imageLoader")>()), loadImage: fakeLoader };
});

afterEach(async () => {
  await resetViews();
});

const select = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
const options = (name: string) => Array.from(select(name).options).map((o) => o.value);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const sent = (fake: { callsOf(m: string): unknown[][] }) => fake.callsOf("GenerateImage").map(([r]) => r as GenerateRequest);
const png = (name: string, content = "png") => new File([content], name, { type: "image/png" });

describe("the Bild view's sizes", () => {
  it("offer large edges within the model's pixel limit and move a choice that no longer fits", async () => {
    mountImage();
    await waitFor(() => expect(options("Kurze Kante")).toEqual(["512", "768", "1024", "1440"]));
    fireEvent.change(select("Kurze Kante"), { target: { value: "1440" } });
    expect(screen.getByText("1440×1440 px")).toBeTruthy();
    expect(screen.getByText(/^2-mal so viele Pixel/)).toBeTruthy();
    fireEvent.change(select("Format"), { target: { value: "16:9" } });
    await waitFor(() => expect(select("Kurze Kante").value).toBe("1024"));
    expect(screen.getByText("1792×1024 px")).toBeTruthy();
    expect(screen.queryByText(/mal so viele Pixel/)).toBeNull();
  });

  it("offer no large edge to a model without a limit, and take the model's steps", async () => {
    mountImage({ state: { status: { modelId: "qwen-image-edit" } } });
    await waitFor(() => expect((screen.getByRole("spinbutton", { name: "Schritte" }) as HTMLInputElement).value).toBe("20"));
    expect(options("Kurze Kante")).toEqual(["512", "768", "1024"]);
    // Its guidance scale of 2.5 takes a negative prompt.
    expect(screen.getByRole("textbox", { name: "Negativer Prompt" })).toBeTruthy();
  });
});

describe("sending a prompt", () => {
  it("sends the request, shows the engine's progress, then the picture with its header", async () => {
    const { fake } = mountImage({ state: { gen: { stepMs: 30 } } });
    await waitFor(() => expect(button("Generieren").disabled).toBe(false));
    fireEvent.input(screen.getByRole("spinbutton", { name: "Schritte" }), { target: { value: "4" } });
    fireEvent.input(screen.getByRole("spinbutton", { name: "Seed" }), { target: { value: "77" } });
    fireEvent.click(button("Generieren"));
    expect(button("generiere …").disabled).toBe(true);
    await waitFor(() => expect(screen.getByText("generiere 1024×1024, 4 steps …")).toBeTruthy());
    await waitFor(() => expect(screen.getByText("Gewichte werden geladen")).toBeTruthy());
    await waitFor(() => expect(screen.getByText("Bild wird berechnet")).toBeTruthy());
    await waitFor(() => expect(screen.getByText(/^Gespeichert mit Beschreibung \(\.md\): .*_z-image-turbo_77\.png$/)).toBeTruthy());
    expect(sent(fake)).toEqual([
      {
        prompt: expect.stringMatching(/^A majestic red panda/),
        steps: 4,
        seed: 77,
        images: [],
        imageNames: [],
        width: 1024,
        height: 1024,
        negativePrompt: "",
        layout: null,
        lang: "de",
      },
    ]);
    expect(screen.queryByText("Bild wird berechnet")).toBeNull();
    const head = screen.getByRole("banner");
    expect(head.textContent).toMatch(/letzter Lauf: 1024×1024 · \d+\.\d s · \d+ KB · max\. GPU 97 %/);
    expect(screen.getByRole("button", { name: "Seed 77 übernehmen" })).toBeTruthy();
  });

  it("cancels: the note with the seconds, an empty picture area, the header of the run before", async () => {
    const { fake } = mountImage();
    await waitFor(() => expect(button("Generieren").disabled).toBe(false));
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Im Ordner zeigen" })).toBeTruthy());
    const header = screen.getByRole("banner").textContent;

    fake.answer("GenerateImage", { result: { b64: "", elapsedMs: 12400, bytes: 0, cancelled: true, seed: 0, savedPath: "", usage: "" } });
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(screen.getByText(/^Abgebrochen nach 12 s\./)).toBeTruthy());
    expect(screen.queryByRole("button", { name: "Im Ordner zeigen" })).toBeNull();
    expect(screen.getByText(/^Beschreibe, was du sehen möchtest/)).toBeTruthy();
    expect(screen.getByRole("banner").textContent).toBe(header);
  });

  it("shows a failed call and a failed save", async () => {
    const { fake } = mountImage({ state: { gen: { saveError: "output: Zugriff verweigert" } } });
    await waitFor(() => expect(button("Generieren").disabled).toBe(false));
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(screen.getByText("Bild konnte nicht im Ausgabeordner abgelegt werden: output: Zugriff verweigert")).toBeTruthy());
    expect(screen.queryByRole("button", { name: "Im Ordner zeigen" })).toBeNull();

    fake.answer("GenerateImage", { error: "server status 500: sd-server: out of memory" });
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("server status 500: sd-server: out of memory"));
    expect(button("Generieren").disabled).toBe(false);
  });

  it.each([
    ["-5", "0", "", "0"],
    ["400", "150", "abc", "0"],
    ["12.9", "12", "123456789012345678901", "9007199254740991"],
  ])("checks steps %j and seed %j on send", async (steps, wantSteps, seed, wantSeed) => {
    const { fake } = mountImage();
    await waitFor(() => expect(button("Generieren").disabled).toBe(false));
    fireEvent.input(screen.getByRole("spinbutton", { name: "Schritte" }), { target: { value: steps } });
    fireEvent.input(screen.getByRole("spinbutton", { name: "Seed" }), { target: { value: seed } });
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(sent(fake)).toHaveLength(1));
    expect(String(sent(fake)[0].steps)).toBe(wantSteps);
    expect(String(sent(fake)[0].seed)).toBe(wantSeed);
  });

  it("keeps the send button off while the server starts or a video model runs", async () => {
    const env = mountImage({ state: { status: { ready: false } } });
    await waitFor(() => expect(screen.getByText(/^Der Server startet und lädt das Modell/)).toBeTruthy());
    expect(button("Generieren").disabled).toBe(true);
    act(() => {
      env.serverReady.value = true;
      env.runningModel.value = "wan2.1-t2v-1.3b";
    });
    await waitFor(() => expect(screen.getByText("Gerade läuft ein Videomodell.")).toBeTruthy());
    expect(button("Generieren").disabled).toBe(true);
  });
});

describe("the seed field", () => {
  it("clears a seed, rolls one and takes the result's", async () => {
    mountImage();
    const field = screen.getByRole("spinbutton", { name: "Seed" }) as HTMLInputElement;
    expect(screen.queryByRole("button", { name: "Zurück auf Zufall" })).toBeNull();
    fireEvent.click(button("Festen Seed würfeln"));
    const rolled = Number(field.value);
    expect(rolled).toBeGreaterThanOrEqual(1);
    expect(rolled).toBeLessThanOrEqual(2147483647);
    fireEvent.click(button("Zurück auf Zufall"));
    expect(field.value).toBe("");
  });
});

describe("the layout mode", () => {
  it("explains on the send button what the draft still lacks, and sends the draft", async () => {
    const { fake } = mountImage({ state: { status: { modelId: "moss-image" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Layout (Text & Objekte platzieren)" }));
    expect(button("Generieren").disabled).toBe(true);
    expect(button("Generieren").title).toBe("Die Szene braucht eine Beschreibung.\nMindestens ein Element aufziehen.");
    fireEvent.click(button("Beispiel"));
    expect(button("Generieren").disabled).toBe(false);
    expect(button("Generieren").title).toBe("");
    fireEvent.input(screen.getAllByPlaceholderText("Text, der im Bild stehen soll (Zeilenumbrüche werden übernommen)")[0], { target: { value: " " } });
    expect(button("Generieren").title).toBe("Element 1: Text fehlt.");
    fireEvent.input(screen.getAllByPlaceholderText("Text, der im Bild stehen soll (Zeilenumbrüche werden übernommen)")[0], { target: { value: "HALLO" } });
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(sent(fake)).toHaveLength(1));
    const req = sent(fake)[0];
    expect(req.prompt).toBe("");
    expect(req.layout?.summary.meta).toEqual(["poster"]);
    expect(req.layout?.items.map((i) => i.text)).toEqual(["HALLO", undefined, "Alpen 2026"]);
    expect(req.layout?.items[0].bbox).toEqual([128, 64, 896, 225]);
  });

  it("scales the boxes with the output size and falls back to prompt mode for a model without layouts", async () => {
    const env = mountImage({ state: { status: { modelId: "moss-image" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Layout (Text & Objekte platzieren)" }));
    fireEvent.click(button("Beispiel"));
    expect(screen.getAllByText("768×161")).toHaveLength(1);
    fireEvent.change(select("Format"), { target: { value: "16:9" } });
    // x scaled by 1792 / 1024, y kept.
    expect(screen.getAllByText("1344×161")).toHaveLength(1);
    act(() => {
      env.runningModel.value = "z-image-turbo";
    });
    await waitFor(() => expect(screen.queryByRole("button", { name: /^Layout/ })).toBeNull());
    expect(screen.getByRole("textbox", { name: "Prompt" })).toBeTruthy();
    act(() => {
      env.runningModel.value = "moss-image";
    });
    // The draft survived.
    await waitFor(() => expect(screen.getAllByText("1344×161")).toHaveLength(1));
  });

  it("deletes the selected item with Delete only while the view is shown and no text field has focus", async () => {
    const env = mountImage({ state: { status: { modelId: "moss-image" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Layout (Text & Objekte platzieren)" }));
    fireEvent.click(button("Beispiel"));
    const items = () => screen.getAllByRole("button", { name: "Entfernen" }).length;
    fireEvent.click(screen.getByRole("button", { name: "2" }));
    act(() => {
      env.active.value = false;
    });
    fireEvent.keyDown(window, { key: "Delete" });
    expect(items()).toBe(3);
    act(() => {
      env.active.value = true;
    });
    const caption = screen.getAllByPlaceholderText("Beschreibung (Aussehen, Stil, Farbe …)")[1];
    caption.focus();
    fireEvent.keyDown(caption, { key: "Backspace" });
    expect(items()).toBe(3);
    caption.blur();
    fireEvent.keyDown(window, { key: "Delete" });
    expect(items()).toBe(2);
    expect(screen.queryByText("2 · A flat blue mountain illustration in the lower center.")).toBeNull();
  });
});

describe("the edit mode", () => {
  it("keeps four of five pictures, names the unreadable one and sends them in order", async () => {
    const { fake } = mountImage({ state: { status: { modelId: "qwen-image-edit" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Bild ändern" }));
    const zone = screen.getByRole("group", { name: "Vorlage" });
    const files = [png("a.png"), png("kaputt.png", "broken"), png("b.png"), png("c.png"), png("d.png"), png("e.png")];
    fireEvent.drop(zone, { dataTransfer: { files, types: ["Files"] } });
    await waitFor(() => expect(screen.getByText("„kaputt.png“ ließ sich nicht als Bild öffnen.\nHöchstens 4 Bilder.", { normalizer: (s) => s })).toBeTruthy());
    expect(screen.getAllByText(/^\d: .* · 640×480$/).map((e) => e.textContent)).toEqual([
      "1: a.png · 640×480",
      "2: b.png · 640×480",
      "3: c.png · 640×480",
      "4: d.png · 640×480",
    ]);
    expect(screen.queryByRole("group", { name: "Vorlage" })).toBeNull();

    fireEvent.input(screen.getByRole("textbox", { name: "Änderung" }), { target: { value: "Mach den Zug blau" } });
    expect(select("Format").value).toBe("source");
    fireEvent.click(screen.getAllByRole("button", { name: "Bild ändern" })[1]);
    await waitFor(() => expect(sent(fake)).toHaveLength(1));
    expect(sent(fake)[0]).toMatchObject({ prompt: "Mach den Zug blau", imageNames: ["a.png", "b.png", "c.png", "d.png"], width: 1376, height: 1024 });
  });

  it("names the edit models when the running one cannot change pictures", async () => {
    mountImage();
    fireEvent.click(await screen.findByRole("button", { name: "Bild ändern" }));
    await waitFor(() =>
      expect(screen.getByText(/Unter Setup → Server eines dieser Modelle starten: Qwen-Image-Edit 2509 \(Q4_K_M, Bildbearbeitung\)\.$/)).toBeTruthy(),
    );
  });

  it("takes pasted and dropped pictures only while its view is shown, and leaves text pastes alone", async () => {
    const env = mountImage({ state: { status: { modelId: "qwen-image-edit" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Bild ändern" }));
    const paste = (target: EventTarget, items: { kind: string; type: string; getAsFile: () => File | null }[]) => {
      const e = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
      Object.defineProperty(e, "clipboardData", { value: { items } });
      target.dispatchEvent(e);
      return e;
    };
    const image = { kind: "file", type: "image/png", getAsFile: () => png("") };
    const text = { kind: "string", type: "text/plain", getAsFile: () => null };

    act(() => {
      env.active.value = false;
    });
    paste(document.body, [image]);
    env.fake.emit("images:dropped", [{ name: "weg.png", url: "data:image/png;base64,AAAA" }]);
    await act(() => new Promise((ok) => setTimeout(ok, 20)));
    expect(screen.queryByText(/· 640×480$/)).toBeNull();

    act(() => {
      env.active.value = true;
    });
    const field = screen.getByRole("textbox", { name: "Änderung" });
    expect(paste(field, [text]).defaultPrevented).toBe(false);
    expect(paste(document.body, [image]).defaultPrevented).toBe(true);
    await waitFor(() => expect(screen.getByText("clipboard.png · 640×480")).toBeTruthy());
    env.fake.emit("images:dropped", [{ name: "mappe", url: "" }, { name: "foto.png", url: "data:image/png;base64,AAAA" }]);
    await waitFor(() => expect(screen.getByText("2: foto.png · 640×480")).toBeTruthy());
    expect(screen.getByText("„mappe“ ließ sich nicht als Bild öffnen.")).toBeTruthy();
  });

  it("does not add a dropped file twice when the window reports the same drop", async () => {
    const env = mountImage({ state: { status: { modelId: "qwen-image-edit" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Bild ändern" }));
    fireEvent.drop(screen.getByRole("group", { name: "Vorlage" }), { dataTransfer: { files: [png("zug.png")], types: ["Files"] } });
    env.fake.emit("images:dropped", [{ name: "zug.png", url: "data:image/png;base64,AAAA" }]);
    await waitFor(() => expect(screen.getByText("zug.png · 640×480")).toBeTruthy());
    await act(() => new Promise((ok) => setTimeout(ok, 20)));
    expect(screen.getAllByText(/· 640×480$/)).toHaveLength(1);
  });

  it("changes the last result: it becomes the only source, with the aspect of the source", async () => {
    const env = mountImage({ state: { status: { modelId: "qwen-image-edit" } } });
    await waitFor(() => expect(button("Generieren").disabled).toBe(false));
    fireEvent.click(button("Generieren"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Dieses Bild ändern" })).toBeTruthy());
    fireEvent.click(button("Dieses Bild ändern"));
    await waitFor(() => expect(screen.getByText(/^\d{4}-\d\d-\d\d_\d{6}_qwen-image-edit_\d+\.png · 640×480$/)).toBeTruthy());
    expect(select("Format").value).toBe("source");
    // Its name is already present: it is not offered again.
    expect(screen.queryByRole("button", { name: "Letztes Bild nehmen" })).toBeNull();

    fireEvent.click(button("Dieses Bild animieren"));
    expect(env.animate).toHaveBeenCalledWith({ name: expect.stringMatching(/\.png$/), url: expect.stringMatching(/^data:image\/png;base64,/) });
  });

  it("offers photos where the platform has them, with a failure named", async () => {
    const { fake } = mountImage({ state: { status: { modelId: "qwen-image-edit" }, gen: { photos: true } } });
    fireEvent.click(await screen.findByRole("button", { name: "Bild ändern" }));
    fake.answer("PickPhotos", { error: "photos: cancelled" });
    fireEvent.click(await screen.findByRole("button", { name: "Aus Fotos …" }));
    await waitFor(() => expect(screen.getByText("Das Foto ließ sich nicht laden: photos: cancelled")).toBeTruthy());
    fake.answer("PickPhotos", { result: [{ name: "urlaub.heic", url: "data:image/png;base64,AAAA" }] });
    fireEvent.click(button("Aus Fotos …"));
    await waitFor(() => expect(screen.getByText("urlaub.heic · 640×480")).toBeTruthy());
    expect(fake.callsOf("PickPhotos")).toEqual([[4], [4]]);
  });
});

describe("the model switcher of the Bild view", () => {
  it("asks before cancelling a running job, switches and remembers the model", async () => {
    const { fake } = mountImage({
      state: { status: { modelId: "wan2.1-t2v-1.3b" } },
      answers: { GetEngineStatus: { result: { state: "loaded", keep_alive: "5m", unload_in: 0, active: 1, pid: 7 } } },
    });
    localStorage.setItem("velksd.lastImageModel", "qwen-image-edit");
    const box = (await screen.findByText("Gerade läuft ein Videomodell.")).parentElement!;
    expect((within(box).getByRole("combobox", { name: "Modelle" }) as HTMLSelectElement).value).toBe("qwen-image-edit");
    fireEvent.click(within(box).getByRole("button", { name: "Wechseln" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Der Wechsel startet den Server neu und bricht den laufenden Auftrag ab.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Abbrechen" }));
    await waitFor(() => expect(within(box).getByRole("button", { name: "Wechseln" })).toBeTruthy());
    expect(fake.callsOf("SwitchModel")).toEqual([]);

    fireEvent.change(within(box).getByRole("combobox", { name: "Modelle" }), { target: { value: "z-image-turbo" } });
    fireEvent.click(within(box).getByRole("button", { name: "Wechseln" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Wechseln" }));
    await waitFor(() => expect(fake.callsOf("SwitchModel")).toEqual([["z-image-turbo"]]));
    await waitFor(() => expect(localStorage.getItem("velksd.lastImageModel")).toBe("z-image-turbo"));
    expect(fake.state.status.modelId).toBe("z-image-turbo");
  });

  it("shows a refused switch in the box", async () => {
    const { fake } = mountImage({ state: { status: { modelId: "wan2.1-t2v-1.3b" }, models: [row("wan2.1-t2v-1.3b"), row("z-image-turbo", { missingFiles: ["ae.safetensors"] })] } });
    fireEvent.click(await screen.findByRole("button", { name: "Zu Z-Image Turbo (Q4_K) wechseln" }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("z-image-turbo ist nicht vollstaendig geladen -- es fehlt noch: ae.safetensors"),
    );
    expect(fake.state.status.modelId).toBe("wan2.1-t2v-1.3b");
  });
});
