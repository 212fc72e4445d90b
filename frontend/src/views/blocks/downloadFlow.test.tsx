import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { createFake, type FakeBackend } from "../../bridge/fake";
import type { DownloadPlan } from "../../bridge/types";
import { AskDialog } from "../../frame/AskDialog";
import { answerAsk } from "../../frame/ask";
import { setLang } from "../../texts/lang";
import { row } from "../../testing/genViews";
import { downloadModel, repoName } from "./downloadFlow";
import { ModelSwitcher } from "./ModelSwitcher";

let fake: FakeBackend;

const plan = (over: Partial<DownloadPlan> = {}): { result: DownloadPlan } => ({
  result: {
    modelId: "sd-turbo",
    name: "SD-Turbo (CPU-tauglich)",
    missingBytes: 5230000000,
    freeBytes: 90000000000,
    enough: true,
    modelsDir: "/data/models",
    blocked: null as unknown as string[],
    ...over,
  },
});

beforeEach(() => {
  fake = createFake({ answers: { StartDownload: { result: null } } });
  installBridge(createBridge(fake));
  render(<AskDialog />);
});

afterEach(() => {
  act(() => answerAsk(false));
  cleanup();
  setLang("de");
});

const dialog = () => screen.findByRole("dialog");

describe("the download flow", () => {
  it("fails on too little space with the amounts in the page language", async () => {
    fake.answer("GetDownloadPlan", plan({ missingBytes: 7500000000, freeBytes: 5000000000, enough: false }));
    await expect(downloadModel(row("sd-turbo"))).rejects.toThrow("Nicht genug Platz im Modellordner: 7,5 GB nötig, 5,0 GB frei.");
    act(() => setLang("en"));
    await expect(downloadModel(row("sd-turbo"))).rejects.toThrow("Not enough space in the models folder: 7.5 GB needed, 5.0 GB free.");
    expect(fake.callsOf("StartDownload")).toEqual([]);
  });

  it("asks for the licence, in English where the page language has no text, and starts", async () => {
    fake.answer("GetDownloadPlan", plan());
    const m = row("sd-turbo");
    m.license = { ...m.license!, text: { en: "Research use only." } };
    const started = downloadModel(m);
    const d = await dialog();
    expect(within(d).getByRole("heading").textContent).toBe("Lizenz annehmen");
    expect(within(d).getByText("SD-Turbo (CPU-tauglich): Es werden noch 5,2 GB geladen.\n\nResearch use only.", { normalizer: (s) => s })).toBeTruthy();
    fireEvent.click(within(d).getByRole("button", { name: "Stability AI Community License lesen" }));
    fireEvent.click(within(d).getByRole("button", { name: "Annehmen und laden" }));
    expect(await started).toBe(true);
    expect(fake.callsOf("StartDownload")).toEqual([["sd-turbo"]]);
    expect(fake.state.opened).toEqual(["https://huggingface.co/stabilityai/sd-turbo/blob/main/LICENSE.md"]);
  });

  it("asks plainly without a licence, and starts nothing when declined", async () => {
    fake.answer("GetDownloadPlan", plan());
    const started = downloadModel(row("flux1-schnell"));
    const d = await dialog();
    expect(within(d).getByRole("heading").textContent).toBe("Modell herunterladen");
    fireEvent.click(within(d).getByRole("button", { name: "Abbrechen" }));
    expect(await started).toBe(false);
    expect(fake.callsOf("StartDownload")).toEqual([]);
  });

  it("asks again while repositories still refuse access, and starts once they do not", async () => {
    const blocked = ["https://huggingface.co/black-forest-labs/FLUX.1-schnell", "https://huggingface.co/city96/t5"];
    fake.answer("GetDownloadPlan", plan({ blocked }));
    const started = downloadModel(row("flux1-schnell"));
    fireEvent.click(within(await dialog()).getByRole("button", { name: "Herunterladen" }));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("Zugang auf Hugging Face nötig"));
    const links = () => within(screen.getByRole("dialog")).getAllByRole("button").filter((b) => b.classList.contains("link"));
    expect(links().map((b) => [b.textContent, b.title])).toEqual([
      ["black-forest-labs/FLUX.1-schnell", blocked[0]],
      ["city96/t5", blocked[1]],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Erneut prüfen" }));
    await waitFor(() => expect(fake.callsOf("GetDownloadPlan")).toHaveLength(2));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("Zugang auf Hugging Face nötig"));
    fake.answer("GetDownloadPlan", plan());
    fireEvent.click(screen.getByRole("button", { name: "Erneut prüfen" }));
    expect(await started).toBe(true);
    expect(fake.callsOf("StartDownload")).toEqual([["flux1-schnell"]]);
  });

  it("names repositories without the site's address", () => {
    expect(repoName("https://huggingface.co/a/b")).toBe("a/b");
    expect(repoName("https://example.org/a/b")).toBe("https://example.org/a/b");
  });
});

describe("the switcher's downloads", () => {
  it("shows a running download, cancels it, and reloads when it ends or fails", async () => {
    const reload = vi.fn();
    fake.answer("GetDownloadPlan", plan({ modelId: "wan2.2-ti2v-5b" }));
    const catalog = [row("wan2.1-t2v-1.3b"), row("wan2.2-ti2v-5b")];
    render(<ModelSwitcher kind="video" catalog={catalog} heading="Modell" current="wan2.1-t2v-1.3b" onReload={reload} />);
    fireEvent.click(screen.getByRole("button", { name: "Wan 2.2 TI2V 5B (Q8_0, Video) laden (12,9 GB)" }));
    fireEvent.click(within(await dialog()).getByRole("button", { name: "Herunterladen" }));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));

    fake.emit("model:download:progress", { id: "wan2.2-ti2v-5b", file: "wan.gguf", downloaded: 250, total: 1000, overall: 250, overallTotal: 4000 });
    await screen.findByText("Wan 2.2 TI2V 5B (Q8_0, Video) wird geladen");
    expect(screen.getByText("25 %")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Abbrechen" }));
    await waitFor(() => expect(fake.callsOf("CancelDownload")).toEqual([["wan2.2-ti2v-5b"]]));

    fake.emit("model:download:error", { id: "wan2.2-ti2v-5b", error: "context canceled" });
    await screen.findByText("context canceled");
    expect(screen.queryByText(/wird geladen$/)).toBeNull();
    expect(reload).toHaveBeenCalledTimes(2);
    fake.emit("model:download:done", { id: "wan2.2-ti2v-5b" });
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(3));
  });

  it("lists missing image models only without an alternative, with buttons for recommended ones", () => {
    const noAlt = [row("wan2.1-t2v-1.3b"), row("sd-turbo"), row("flux1-schnell", { enabled: false })];
    render(<ModelSwitcher kind="image" catalog={noAlt} heading="Bild" onReload={() => {}} />);
    expect(screen.getByRole("button", { name: "SD-Turbo (CPU-tauglich) laden (5,2 GB)" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^FLUX/ })).toBeNull();
    cleanup();
    render(<ModelSwitcher kind="image" catalog={[...noAlt, row("z-image-turbo")]} heading="Bild" onReload={() => {}} />);
    expect(screen.getByRole("button", { name: "Zu Z-Image Turbo (Q4_K) wechseln" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /laden/ })).toBeNull();
  });
});
