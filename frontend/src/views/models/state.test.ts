import { describe, expect, it, vi } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { createFake, type FakeInit } from "../../bridge/fake";
import type { ModelInfo } from "../../bridge/types";
import { show } from "../../texts/lang";
import { answering, fakeClock } from "../../testing/views";
import { createModelsView } from "./state";

const clock = fakeClock();
const settle = clock.settle;

function view(init: FakeInit = {}, answers: boolean[] = []) {
  const fake = createFake(init);
  const user = answering(answers);
  const s = createModelsView(createBridge(fake), { ask: user.ask });
  clock.track(s.start());
  const row = (id: string) => s.models.value.find((m) => m.id === id) as ModelInfo;
  return { fake, s, asked: user.asked, row };
}

describe("the catalogue", () => {
  it("shows the enabled models, and all after the toggle, which is saved", async () => {
    const { fake, s } = view();
    await settle();
    expect(s.shown.value.map((m) => m.id)).toEqual(["z-image-turbo", "sd-turbo", "flux1-schnell", "qwen-image-edit", "wan2.1-t2v-1.3b"]);
    expect(s.hiddenCount.value).toBe(6);
    s.toggleShowAll();
    await settle();
    expect(s.shown.value).toHaveLength(11);
    expect(fake.state.settings.show_all_models).toBe(true);
    s.toggleShowAll();
    await settle();
    // The native side leaves the key out while it is false.
    expect(fake.state.settings.show_all_models).toBeUndefined();
  });

  it("starts with the saved choice and saves nothing when the fresh settings cannot be read", async () => {
    const { fake, s } = view({ state: { settings: { show_all_models: true } } });
    await settle();
    expect(s.showAll.value).toBe(true);
    fake.answer("GetSettings", { error: "kaputt" });
    s.toggleShowAll();
    await settle();
    expect(s.showAll.value).toBe(false);
    expect(fake.callsOf("SaveSettings")).toEqual([]);
    expect(s.error.value).toBe("");
  });

  it("shows a catalogue that cannot be read", async () => {
    const { s } = view({ answers: { ListModels: { error: "config/models.json: unexpected end of JSON input" } } });
    await settle();
    expect(s.error.value).toBe("config/models.json: unexpected end of JSON input");
  });
});

describe("downloads", () => {
  it("runs the flow, holds the progress per model and reloads at the end", async () => {
    const { fake, s, row } = view({ state: { downloadTicks: 2 } }, [true]);
    await settle();
    const started = s.startDownload(row("flux1-schnell"));
    expect(s.busy.value).toBe(true);
    await started;
    expect(s.busy.value).toBe(false);
    expect(fake.callsOf("StartDownload")).toEqual([["flux1-schnell"]]);
    await vi.advanceTimersByTimeAsync(2 * fake.state.downloadTickMs);
    await settle();
    expect(s.progress.value["flux1-schnell"]).toEqual({
      file: "flux1-schnell-q4_0.gguf", downloaded: 3442303440, total: 6884606880, waiting: false,
    });
    for (let i = 0; i < 40 && "flux1-schnell" in s.progress.value; i++) await vi.advanceTimersByTimeAsync(fake.state.downloadTickMs);
    await settle();
    expect(s.progress.value).toEqual({});
    expect(row("flux1-schnell").downloaded).toBe(true);
  });

  it("shows a space failure of the flow and is no longer busy", async () => {
    const { fake, s, row } = view({ state: { freeBytes: 1_000_000_000 } }, [true]);
    await settle();
    await s.startDownload(row("sd-turbo"));
    expect(s.error.value).toBe("Nicht genug Platz im Modellordner: 5,2 GB nötig, 1,0 GB frei.");
    expect(s.busy.value).toBe(false);
    expect(fake.callsOf("StartDownload")).toEqual([]);
  });

  it("shows a failed download in German with the model id, and a cancel the same way", async () => {
    const { fake, s, row } = view({}, [true]);
    await settle();
    await s.startDownload(row("flux1-schnell"));
    await vi.advanceTimersByTimeAsync(2 * fake.state.downloadTickMs);
    s.cancelDownload("flux1-schnell");
    await settle();
    expect(s.error.value).toBe("Download flux1-schnell fehlgeschlagen: context canceled");
    expect(s.progress.value).toEqual({});
    s.cancelDownload("flux1-schnell");
    await settle();
    expect(s.error.value).toBe("kein aktiver Download fuer flux1-schnell");
  });

  it("keeps the waiting state of a shared file", async () => {
    const { fake, s } = view();
    await settle();
    fake.emit("model:download:progress", { id: "flux1-dev", file: "ae.safetensors", downloaded: 0, total: 0, waiting: true });
    await settle();
    expect(s.progress.value["flux1-dev"]).toEqual({ file: "ae.safetensors", downloaded: 0, total: 0, waiting: true });
  });
});

describe("deleting", () => {
  it("asks, deletes and reloads; a decline deletes nothing", async () => {
    const { fake, s, asked, row } = view({}, [false, true]);
    await settle();
    await s.remove(row("z-image-turbo"));
    expect(fake.callsOf("DeleteModelFiles")).toEqual([]);
    await s.remove(row("z-image-turbo"));
    await settle();
    expect(asked.map((r) => [show(r.title), show(r.text), show(r.ok), r.danger])).toEqual([
      ["Modell löschen", 'Modell-Dateien für "z-image-turbo" löschen?', "Löschen", true],
      ["Modell löschen", 'Modell-Dateien für "z-image-turbo" löschen?', "Löschen", true],
    ]);
    expect(fake.callsOf("DeleteModelFiles")).toEqual([["z-image-turbo"]]);
    expect(row("z-image-turbo").downloaded).toBe(false);
  });
});

describe("the tuning note", () => {
  it("stays after a save that waits for the next load and goes with the next opening", async () => {
    const { s, row } = view();
    await settle();
    s.openTuning(row("z-image-turbo"));
    expect(s.tuning.value?.id).toBe("z-image-turbo");
    s.closeTuning("Z-Image Turbo (Q4_K)");
    expect([s.tuning.value, s.tuningLater.value]).toEqual([null, "Z-Image Turbo (Q4_K)"]);
    s.openTuning(row("z-image-turbo"));
    expect(s.tuningLater.value).toBe("");
    s.closeTuning(null);
    expect(s.tuningLater.value).toBe("");
  });

  it("reloads the list whenever the dialog closes", async () => {
    const { fake, s, row } = view();
    await settle();
    const before = fake.callsOf("ListModels").length;
    s.openTuning(row("z-image-turbo"));
    s.closeTuning(null);
    await settle();
    expect(fake.callsOf("ListModels").length).toBe(before + 1);
  });
});
