import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { VideoRequest } from "../bridge/types";
import { mountVideo, resetViews, row } from "../testing/genViews";

vi.mock("./blocks/imageLoader", async (importOriginal) => {
  const { fakeLoader } = await import("../testing/fakeLoader");
  return { ...(await importOriginal<typeof import("./blocks/imageLoader")>()), loadImage: fakeLoader };
});

let urls: string[] = [];
let revoked: string[] = [];

beforeEach(() => {
  urls = [];
  revoked = [];
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => {
    urls.push(`blob:video-${urls.length + 1}`);
    return urls[urls.length - 1];
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((u) => void revoked.push(u));
});

afterEach(async () => {
  await resetViews();
  vi.restoreAllMocks();
});

const wan = { status: { modelId: "wan2.1-t2v-1.3b" } };
const select = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const sent = (fake: { callsOf(m: string): unknown[][] }) => fake.callsOf("GenerateVideo").map(([r]) => r as VideoRequest);
const motion = () => screen.getByRole("textbox", { name: "Bewegung" });

describe("the video controls", () => {
  it("offer the model's lengths with their frames and lower the length to a new maximum", async () => {
    const models = [row("wan2.1-t2v-1.3b", { video: { fps: 24, max_seconds: 4 } }), row("minimax-h3", { video: { fps: 24, max_seconds: 1 } })];
    const env = mountVideo({ state: { ...wan, models } });
    await waitFor(() => expect(Array.from(select("Länge").options).map((o) => o.text)).toEqual([
      "1 s (25 Bilder)", "2 s (49 Bilder)", "3 s (73 Bilder)", "4 s (97 Bilder)",
    ]));
    expect(select("Länge").value).toBe("2");
    act(() => {
      env.runningModel.value = "minimax-h3";
    });
    await waitFor(() => expect(select("Länge").value).toBe("1"));
    expect(select("Länge").options).toHaveLength(1);
  });

  it("offer one second for a model that allows less", async () => {
    mountVideo({ state: { ...wan, models: [row("wan2.1-t2v-1.3b", { video: { fps: 16, max_seconds: 0 } })] } });
    await waitFor(() => expect(Array.from(select("Länge").options).map((o) => o.text)).toEqual(["1 s (17 Bilder)"]));
  });

  it("size the video by preset and aspect, or by the start picture", async () => {
    const env = mountVideo({ state: wan });
    expect(screen.getByText("1280×704 px")).toBeTruthy();
    fireEvent.change(select("Größe"), { target: { value: "draft" } });
    fireEvent.change(select("Format"), { target: { value: "9:16" } });
    expect(screen.getByText("480×832 px")).toBeTruthy();
    act(() => {
      env.startImage.value = { name: "bild.png", url: "data:image/png;base64,AAAA" };
    });
    await waitFor(() => expect(screen.getByText("bild.png · 640×480")).toBeTruthy());
    expect(screen.queryByRole("combobox", { name: "Format" })).toBeNull();
    expect(screen.getByText("736×544 px")).toBeTruthy();
  });

  it("note long videos and hide the steps of a model with fixed steps", async () => {
    const models = [row("wan2.1-t2v-1.3b", { video: { fps: 24, max_seconds: 8, fixed_steps: true } })];
    const { fake } = mountVideo({ state: { ...wan, models } });
    await waitFor(() => expect(select("Länge").options).toHaveLength(8));
    expect(screen.queryByRole("spinbutton", { name: "Schritte" })).toBeNull();
    fireEvent.change(select("Länge"), { target: { value: "6" } });
    expect(screen.getByText("Über 5 s braucht ein Video deutlich mehr Zeit und Speicher. Am besten erst mit „Klein“ probieren.")).toBeTruthy();
    fireEvent.change(select("Größe"), { target: { value: "small" } });
    expect(screen.getByText("Über 5 s braucht ein Video deutlich mehr Zeit und Speicher.")).toBeTruthy();
    fireEvent.input(motion(), { target: { value: "  Static camera.  " } });
    fireEvent.click(button("Video erzeugen"));
    await waitFor(() => expect(sent(fake)).toHaveLength(1));
    expect(sent(fake)[0]).toEqual({
      prompt: "Static camera.", image: "", imageName: "", width: 672, height: 384, seconds: 6, steps: 0, seed: 0, lang: "de",
    });
  });

  it("send only with a video model, a ready server and a motion text", async () => {
    const env = mountVideo({ state: wan });
    await waitFor(() => expect(select("Länge").options.length).toBe(5));
    expect(button("Video erzeugen").disabled).toBe(true);
    fireEvent.input(motion(), { target: { value: "wind" } });
    expect(button("Video erzeugen").disabled).toBe(false);
    act(() => {
      env.serverReady.value = false;
    });
    expect(button("Video erzeugen").disabled).toBe(true);
    expect(screen.getByText(/^Der Server startet/)).toBeTruthy();
  });
});

describe("a video job", () => {
  it("shows its stages, then plays the video, releasing the one before", async () => {
    const { fake } = mountVideo({ state: { ...wan, gen: { stepMs: 25, videoSteps: 3 } } });
    await waitFor(() => expect(select("Länge").options.length).toBe(5));
    fireEvent.input(motion(), { target: { value: "wind" } });
    fireEvent.input(screen.getByRole("spinbutton", { name: "Seed" }), { target: { value: "5" } });
    fireEvent.click(button("Video erzeugen"));
    expect(button("rechnet …").disabled).toBe(true);
    await waitFor(() => expect(screen.getByText("Video wird berechnet")).toBeTruthy());
    expect(screen.getByText(/^Ein Video dauert je nach Grafikkarte mehrere Minuten/)).toBeTruthy();
    await waitFor(() => expect(screen.getByText(/^Gespeichert mit Beschreibung \(\.md\): .*_wan2\.1-t2v-1\.3b_5\.webm$/)).toBeTruthy());
    expect(screen.queryByText("Video wird berechnet")).toBeNull();
    const video = document.querySelector("video")!;
    expect(video.getAttribute("src")).toBe("blob:video-1");
    // Without sound: it starts by itself, muted, and repeats.
    expect(video.muted).toBe(true);
    expect(video.autoplay).toBe(true);
    expect(video.loop).toBe(true);
    expect(screen.getByRole("banner").textContent).toMatch(/letzter Lauf: \d+ s · max\. GPU 97 %/);

    fireEvent.click(button("Seed 5 übernehmen"));
    fireEvent.click(button("Video erzeugen"));
    await waitFor(() => expect(document.querySelector("video")!.getAttribute("src")).toBe("blob:video-2"));
    expect(revoked).toEqual(["blob:video-1"]);
    expect(fake.callsOf("GenerateVideo")).toHaveLength(2);
  });

  it("shows a time only beside a stage's count", async () => {
    mountVideo({ state: { ...wan, gen: { stepMs: 150, videoSteps: 1 } } });
    await waitFor(() => expect(select("Länge").options.length).toBe(5));
    fireEvent.input(motion(), { target: { value: "wind" } });
    fireEvent.click(button("Video erzeugen"));
    const status = await screen.findByRole("status");
    await waitFor(() => expect(status.textContent).toMatch(/^Video wird berechnet1\/1 · \d+ s/), { timeout: 3000 });
    await waitFor(() => expect(status.textContent).toMatch(/^Einzelbilder werden ausgegebenEin Video dauert/), { timeout: 3000 });
  });

  it("keeps the video when cancelled and shows the time", async () => {
    const { fake } = mountVideo({ state: { ...wan, gen: { stepMs: 10, videoSteps: 2 } } });
    await waitFor(() => expect(select("Länge").options.length).toBe(5));
    fireEvent.input(motion(), { target: { value: "wind" } });
    fireEvent.click(button("Video erzeugen"));
    await waitFor(() => expect(document.querySelector("video")).toBeTruthy());
    fake.answer("GenerateVideo", { result: { b64: "", mimeType: "", elapsedMs: 125000, frames: 0, fps: 0, seed: 9, cancelled: true, savedPath: "", usage: "" } });
    fireEvent.click(button("Video erzeugen"));
    await waitFor(() => expect(screen.getByText("Abgebrochen nach 2:05 min.")).toBeTruthy());
    expect(document.querySelector("video")!.getAttribute("src")).toBe("blob:video-1");
    expect(revoked).toEqual([]);
  });

  it("stores the repeat box", async () => {
    localStorage.setItem("velksd.videoLoop", "0");
    mountVideo({ state: { ...wan, gen: { stepMs: 5, videoSteps: 1 } } });
    await waitFor(() => expect(select("Länge").options.length).toBe(5));
    fireEvent.input(motion(), { target: { value: "wind" } });
    fireEvent.click(button("Video erzeugen"));
    const box = (await screen.findByRole("checkbox", { name: "Wiederholen" })) as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(document.querySelector("video")!.loop).toBe(false);
    fireEvent.click(box);
    expect(localStorage.getItem("velksd.videoLoop")).toBe("1");
    expect(document.querySelector("video")!.loop).toBe(true);
  });

  it("plays a video with sound neither by itself nor muted", async () => {
    const models = [row("minimax-h3", { soundReady: true })];
    mountVideo({ state: { status: { modelId: "minimax-h3" }, models, gen: { stepMs: 5, videoSteps: 1 } } });
    await waitFor(() => expect(select("Länge").options.length).toBe(5));
    fireEvent.input(motion(), { target: { value: "she sings" } });
    fireEvent.click(button("Video erzeugen"));
    await waitFor(() => expect(document.querySelector("video")).toBeTruthy());
    const video = document.querySelector("video")!;
    expect(video.muted).toBe(false);
    expect(video.autoplay).toBe(false);
    expect(screen.queryByText(/^Ohne Ton/)).toBeNull();
  });
});

describe("the sound set-up", () => {
  it("guides to ffmpeg, checks again and restarts the server with the model", async () => {
    const { fake } = mountVideo({ state: { status: { modelId: "minimax-h3" }, paths: { os: "windows", ffmpegDir: "C:\\VelkSd\\ffmpeg" } } });
    fireEvent.click(await screen.findByRole("button", { name: "Ton einrichten" }));
    let dialog = await screen.findByRole("dialog", { name: "Ton einrichten" });
    expect(within(dialog).getByText(/^1\. ffmpeg herunterladen \(ZIP, rund 200 MB\)\./)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "ffmpeg-Ordner der App öffnen" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "ffmpeg herunterladen" }));
    await waitFor(() => expect(fake.state.opened).toHaveLength(2));
    expect(fake.state.opened[0]).toBe("C:\\VelkSd\\ffmpeg");
    expect(fake.state.opened[1]).toMatch(/^https:\/\/.*win64.*\.zip$/);

    fireEvent.click(within(dialog).getByRole("button", { name: "Erneut prüfen" }));
    dialog = await screen.findByRole("dialog", { name: "ffmpeg noch nicht gefunden" });
    fake.state.paths.ffmpeg = "C:\\VelkSd\\ffmpeg\\ffmpeg.exe";
    fireEvent.click(within(dialog).getByRole("button", { name: "Erneut prüfen" }));
    dialog = await screen.findByRole("dialog", { name: "ffmpeg gefunden" });
    expect(within(dialog).getByText(/^C:\\VelkSd\\ffmpeg\\ffmpeg\.exe\s+Für Videos mit Ton muss der Server neu starten/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Server neu starten" }));
    await waitFor(() => expect(fake.callsOf("SwitchModel")).toEqual([["minimax-h3"]]));
    await waitFor(() => expect(screen.queryByText(/^Ohne Ton/)).toBeNull());
  });

  it.each([
    ["darwin", /^Im Terminal mit Homebrew installieren:\s+brew install ffmpeg/],
    ["linux", /^ffmpeg über die Paketverwaltung installieren, zum Beispiel:\s+sudo apt install ffmpeg/],
  ])("explains the way on %s and ends on Abbrechen", async (os, text) => {
    const { fake } = mountVideo({ state: { status: { modelId: "minimax-h3" }, paths: { os } } });
    fireEvent.click(await screen.findByRole("button", { name: "Ton einrichten" }));
    const dialog = await screen.findByRole("dialog", { name: "Ton einrichten" });
    expect(within(dialog).getByText(text)).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "ffmpeg herunterladen" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Abbrechen" }));
    await waitFor(() => expect(button("Ton einrichten").disabled).toBe(false));
    expect(fake.callsOf("SwitchModel")).toEqual([]);
  });
});

describe("the video model area", () => {
  it("offers the video models while an image model runs", async () => {
    mountVideo();
    const box = (await screen.findByText("Für Videos muss ein Videomodell laufen.")).parentElement!;
    expect(within(box).getByRole("combobox", { name: "Modelle" })).toBeTruthy();
    // Missing video models are listed even with alternatives.
    expect(within(box).getByRole("button", { name: "Wan 2.2 TI2V 5B (Q8_0, Video) laden (12,9 GB)" })).toBeTruthy();
  });

  it("names the running video model and holds the switch while a job runs", async () => {
    mountVideo({ state: { ...wan, gen: { stepMs: 40 } } });
    const box = (await screen.findByText("Modell: Wan 2.1 T2V 1.3B (Video)")).parentElement!;
    const go = within(box).getByRole("button", { name: "Zu MiniMax-H3 FL2VA (Q4_K_M, Video mit Ton) wechseln" }) as HTMLButtonElement;
    expect(go.disabled).toBe(false);
    fireEvent.input(motion(), { target: { value: "wind" } });
    fireEvent.click(button("Video erzeugen"));
    expect(go.disabled).toBe(true);
  });
});
