import { describe, expect, it, vi } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { catalogueModels } from "../../bridge/fake/catalogue";
import { createFake, fakeModel, type FakeInit } from "../../bridge/fake";
import { show } from "../../texts/lang";
import { answering, fakeClock } from "../../testing/views";
import { createFirstModel } from "./firstModel";

const clock = fakeClock();
const settle = clock.settle;

const nothingDownloaded = {
  status: { running: false, ready: false, modelId: "" },
  models: catalogueModels("cuda-12gb", []),
};

function panel(init: FakeInit = {}, answers: boolean[] = []) {
  const fake = createFake({ ...init, state: { ...nothingDownloaded, ...init.state } });
  const user = answering(answers);
  let now = 0;
  const p = createFirstModel(createBridge(fake), { ask: user.ask, now: () => now });
  clock.track(p.start());
  return { fake, p, asked: user.asked, tick: (ms: number) => (now += ms) };
}

describe("the first-model panel", () => {
  it("offers z-image-turbo with its size and minutes", async () => {
    const { p } = panel();
    expect(p.phase.value).toBe("loading");
    await settle();
    expect(p.phase.value).toBe("idle");
    expect(p.model.value?.id).toBe("z-image-turbo");
    expect(p.plan.value?.missingBytes).toBe(3864250304 + 335000000 + 2497281120);
  });

  it("follows its own download to the end, smoothing the speed", async () => {
    const { fake, p, tick } = panel({ state: { downloadTicks: 2 } });
    await settle();
    fake.emit("model:download:progress", { id: "sd-turbo", file: "x", downloaded: 1, total: 2, overall: 1, overallTotal: 2 });
    await p.begin();
    expect(p.phase.value).toBe("downloading");
    expect(p.total.value).toBe(p.plan.value!.missingBytes);
    expect(fake.callsOf("StartDownload")).toEqual([["z-image-turbo"]]);

    // Progress of the fake's ticks, each one a second apart on the panel's clock.
    const speeds: number[] = [];
    for (let i = 0; i < 20 && p.phase.value !== "done"; i++) {
      tick(1000);
      await vi.advanceTimersByTimeAsync(fake.state.downloadTickMs);
      speeds.push(Math.round(p.speed.value.speed));
    }
    expect(p.phase.value).toBe("done");
    expect(p.file.value).toBe("Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
    expect(p.done.value).toBe(p.total.value);
    expect(speeds[0]).toBe(0);
    expect(speeds.at(-1)).toBeGreaterThan(0);
  });

  it("shows the waiting state of a file another download holds", async () => {
    const { fake, p } = panel();
    await settle();
    fake.emit("model:download:progress", { id: "z-image-turbo", file: "ae.safetensors", downloaded: 0, total: 0, waiting: true });
    await settle();
    expect([p.phase.value, p.file.value, p.waiting.value, p.done.value]).toEqual(["downloading", "ae.safetensors", true, 0]);
  });

  it("returns to the offer with the cancel note after a cancel, and reads the plan again", async () => {
    const { fake, p } = panel();
    await settle();
    await p.begin();
    await vi.advanceTimersByTimeAsync(fake.state.downloadTickMs);
    p.cancel();
    await settle();
    expect(p.cancelled.value).toBe(true);
    expect(p.phase.value).toBe("idle");
    expect(fake.callsOf("GetDownloadPlan")).toHaveLength(2);
  });

  it("shows a failed download and starts again from there", async () => {
    const { fake, p } = panel({ state: { failingFiles: { "z_image_turbo-Q4_K.gguf": "HTTP 500 von https://h.test/x" } } });
    await settle();
    await p.begin();
    await vi.advanceTimersByTimeAsync(fake.state.downloadTickMs);
    await settle();
    expect(p.phase.value).toBe("error");
    expect(show(p.error.value)).toBe("HTTP 500 von https://h.test/x");
    fake.state.failingFiles = {};
    await p.begin();
    expect(p.phase.value).toBe("downloading");
    expect(show(p.error.value)).toBe("");
  });

  it.each([
    { name: "a failed start", init: { answers: { StartDownload: { error: "Download laeuft bereits" } } }, want: "Download laeuft bereits" },
  ])("$name is an error", async ({ init, want }) => {
    const { p } = panel(init);
    await settle();
    await p.begin();
    expect([p.phase.value, show(p.error.value)]).toEqual(["error", want]);
  });

  it.each([
    { name: "an empty catalogue", init: { state: { models: [] } }, want: "Kein Modell im Katalog gefunden (config/models.json)." },
    { name: "a catalogue without enabled model", init: { state: { models: [fakeModel({ id: "a", enabled: false })] } }, want: "Kein Modell im Katalog gefunden (config/models.json)." },
    { name: "an unreadable catalogue", init: { answers: { ListModels: { error: "models.json: kaputt" } } }, want: "models.json: kaputt" },
    { name: "a plan that fails", init: { answers: { GetDownloadPlan: { error: "Modell \"z-image-turbo\" nicht in models.json" } } }, want: "Modell \"z-image-turbo\" nicht in models.json" },
  ])("loading $name ends in an error", async ({ init, want }) => {
    const { p } = panel(init as FakeInit);
    await settle();
    expect([p.phase.value, show(p.error.value)]).toEqual(["error", want]);
  });

  it("picks up a download that already runs", async () => {
    const models = catalogueModels("cuda-12gb", []).map((m) => (m.id === "z-image-turbo" ? { ...m, downloading: true } : m));
    const { p } = panel({ state: { models } });
    await settle();
    expect(p.phase.value).toBe("downloading");
  });

  it("asks for the licence of a first model with terms before fetching anything", async () => {
    const lic = { name: "L", url: "https://l.test/", text: { de: "Bedingungen" } };
    const models = [fakeModel({ id: "only", license: lic })];
    const { fake, p, asked } = panel({ state: { models, sources: { only: [{ file: "only.gguf", url: "https://h.test/o", bytes: 1e9 }] } } }, [false]);
    await settle();
    await p.begin();
    expect(asked.map((r) => show(r.title))).toEqual(["Lizenz annehmen"]);
    expect(fake.callsOf("StartDownload")).toEqual([]);
    expect(p.phase.value).toBe("idle");
  });
});
