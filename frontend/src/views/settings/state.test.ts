import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { createFake, type FakeInit } from "../../bridge/fake";
import type { Settings } from "../../bridge/types";
import { createSettingsView, SAVED_MS } from "./state";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function view(init: FakeInit = {}) {
  const fake = createFake(init);
  const s = createSettingsView(createBridge(fake));
  await s.load();
  return { fake, s };
}

const saved = (fake: ReturnType<typeof createFake>) => fake.callsOf("SaveSettings").map(([x]) => x as Settings);

describe("the Einstellungen view", () => {
  it("shows the token, the log level and the engine port of the settings", async () => {
    const { s } = await view({ state: { settings: { hf_token: "hf_x", log_level: "debug", server_url: "http://localhost:19090/" } } });
    expect([s.token.value, s.logLevel.value, s.port.value]).toEqual(["hf_x", "debug", "19090"]);
    expect(s.paths.value?.logs).toBe("/home/user/.cache/VelkSd/logs");
  });

  it("saves its three keys onto the settings read afresh and says so for 2 seconds", async () => {
    const { fake, s } = await view({ state: { settings: { show_all_models: true } } });
    // Changed elsewhere meanwhile: kept.
    fake.state.settings = { ...fake.state.settings, active_model: "sd-turbo" };
    s.token.value = "hf_new";
    s.logLevel.value = "warn";
    s.port.value = "19090";
    await s.save();
    const [x] = saved(fake);
    expect([x.hf_token, x.log_level, x.server_url, x.active_model, x.show_all_models]).toEqual(["hf_new", "warn", "19090", "sd-turbo", true]);
    expect(fake.state.settings.server_url).toBe("http://localhost:19090");
    expect(s.settings.value?.server_url).toBe("19090");
    expect(s.saved.value).toBe(true);
    await vi.advanceTimersByTimeAsync(SAVED_MS);
    expect(s.saved.value).toBe(false);
  });

  it.each(["", "0", "65536", "18080a", "-1"])("refuses the engine port %j and saves nothing", async (port) => {
    const { fake, s } = await view();
    s.port.value = port;
    await s.save();
    expect(s.error.value).toBe(`Der Port muss eine ganze Zahl von 1 bis 65535 sein: „${port}“`);
    expect(saved(fake)).toEqual([]);
  });

  it("saves nothing when the fresh read fails, and shows why", async () => {
    const { fake, s } = await view();
    fake.answer("GetSettings", { error: "settings.json: invalid character" });
    await s.save();
    expect([s.error.value, s.saved.value]).toEqual(["settings.json: invalid character", false]);
    expect(saved(fake)).toEqual([]);
  });

  it("shows failed reads at start and stays without a form", async () => {
    const { s } = await view({ answers: { GetSettings: { error: "kaputt" }, GetPaths: { error: "auch kaputt" } } });
    expect([s.settings.value, s.paths.value, s.error.value]).toEqual([null, null, "auch kaputt"]);
  });
});
