import { describe, expect, it, vi } from "vitest";
import { effect } from "@preact/signals";
import { createBridge } from "../../bridge/bridge";
import { FakeBackend, fakeHandlers, fakeModel, type FakeInit, type Handlers } from "../../bridge/fake";
import type { ServerStatus, Settings } from "../../bridge/types";
import { setLang, show } from "../../texts/lang";
import { answering, fakeClock } from "../../testing/views";
import { createServerView, LOG_LIMIT, SERVER_POLL_MS } from "./state";

const clock = fakeClock(() => setLang("de"));
const settle = clock.settle;

const stopped: Partial<ServerStatus> = { running: false, ready: false, pid: 0, modelId: "", bindAll: false, port: 0 };

function view(init: FakeInit = {}, opts: { handlers?: Handlers; answers?: boolean[]; copy?: (s: string) => Promise<void> } = {}) {
  const fake = new FakeBackend({ ...fakeHandlers, ...opts.handlers }, init);
  const user = answering(opts.answers);
  const s = createServerView(createBridge(fake), {
    ask: user.ask,
    random: (n) => Uint8Array.from({ length: n }, (_, i) => i * 11),
    copy: opts.copy ?? (async () => {}),
  });
  clock.track(s.start());
  return { fake, s, asked: user.asked };
}

const savedSettings = (fake: FakeBackend) => fake.callsOf("SaveSettings").map(([x]) => x as Settings);

describe("loading", () => {
  it("takes model, profile and the saved choices from the settings", async () => {
    const { s } = view({
      state: {
        status: stopped,
        settings: {
          active_model: "z-image-turbo", active_profile: "cuda-8gb", server_port: 18090, server_bind_all: false,
          server_api_key: "k1", server_keep_alive: "15m", save_requests: "prompt",
        },
      },
    });
    await settle();
    expect([s.modelId.value, s.profileId.value, s.port.value, s.bindAll.value]).toEqual(["z-image-turbo", "cuda-8gb", "18090", false]);
    expect([s.apiKey.value, s.savedKey.value, s.keepAlive.value, s.saveRequests.value]).toEqual(["k1", "k1", "15m", "prompt"]);
    expect(s.archiveDir.value).toBe("/home/user/.cache/VelkSd/output/api");
    expect(s.urls.value).toEqual([{ url: "http://localhost:18090/v1", label: "localhost" }]);
    expect(s.error.value).toBe("");
  });

  it.each([
    {
      name: "an active model that is not downloaded gives the first downloaded one",
      models: [fakeModel({ id: "a" }), fakeModel({ id: "b", downloaded: true }), fakeModel({ id: "c", downloaded: true })],
      active: "a", profile: "gone", want: ["b", "cpu-only"],
    },
    { name: "nothing downloaded chooses none", models: [fakeModel({ id: "a" })], active: "a", profile: "", want: ["", "cpu-only"] },
  ])("$name", async ({ models, active, profile, want }) => {
    const { s } = view({ state: { status: stopped, models, settings: { active_model: active, active_profile: profile } } });
    await settle();
    expect([s.modelId.value, s.profileId.value]).toEqual(want);
  });

  it("keeps the box for all interfaces checked without a saved choice, and lists every address", async () => {
    const { s } = view({ state: { status: stopped } });
    await settle();
    expect(s.bindAll.value).toBe(true);
    expect(s.urls.value.map((u) => u.label)).toEqual(["Ethernet", "WLAN", "hostname", "localhost"]);
    s.bindAll.value = false;
    await settle();
    expect(s.urls.value.map((u) => u.url)).toEqual(["http://localhost:18081/v1"]);
    s.port.value = "";
    await settle();
    expect(s.urls.value.map((u) => u.url)).toEqual(["http://localhost:18081/v1"]);
  });

  it("shows failed reads, counts unreadable settings as none and lists no address when that call fails", async () => {
    const { s } = view({
      state: { status: stopped },
      answers: {
        ListProfiles: { error: "profiles.json: unexpected end of JSON input" },
        GetSettings: { error: "settings.json kaputt" },
        GetClientURLs: { error: "boom" },
      },
    });
    await settle();
    expect(s.error.value).toBe("profiles.json: unexpected end of JSON input");
    expect([s.modelId.value, s.bindAll.value, s.keepAlive.value, s.urls.value]).toEqual(["z-image-turbo", true, "5m", []]);
  });

  it("lets a running server override the view's choices", async () => {
    const { s } = view({
      state: { status: { running: true, ready: true, modelId: "sd-turbo", profileId: "cpu-only", port: 18095, bindAll: false } },
    });
    await settle();
    expect([s.modelId.value, s.profileId.value, s.port.value, s.bindAll.value]).toEqual(["sd-turbo", "cpu-only", "18095", false]);
    expect(s.urls.value.map((u) => u.url)).toEqual(["http://localhost:18095/v1"]);
    expect(s.engine.value?.unload_in).toBe(245);
  });
});

describe("the refresh", () => {
  it("polls every 2 seconds and stops with the view", async () => {
    const { fake } = view();
    await settle();
    const before = fake.callsOf("ServerStatus").length;
    await vi.advanceTimersByTimeAsync(3 * SERVER_POLL_MS);
    expect(fake.callsOf("ServerStatus").length).toBe(before + 3);
    clock.stopLast();
    await vi.advanceTimersByTimeAsync(3 * SERVER_POLL_MS);
    expect(fake.callsOf("ServerStatus").length).toBe(before + 3);
  });

  it("never stacks behind a slow engine answer and applies the newest one last", async () => {
    const pending: ((e: unknown) => void)[] = [];
    const { fake, s } = view({}, { handlers: { GetEngineStatus: () => new Promise((r) => pending.push(r)) } });
    await settle();
    expect(pending).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5 * SERVER_POLL_MS);
    fake.emit("server:status");
    await settle();
    expect(fake.callsOf("GetEngineStatus")).toHaveLength(1);
    pending[0]({ state: "loaded", keep_alive: "5m0s", unload_in: 100, active: 0, pid: 1 });
    await settle();
    expect(pending).toHaveLength(2);
    pending[1]({ state: "unloaded", keep_alive: "5m0s", unload_in: -1, active: 0, pid: 0 });
    await settle();
    expect(s.engine.value?.state).toBe("unloaded");
  });

  it.each([
    { name: "a failed engine call", answer: { error: "x" }, status: {} },
    { name: "the empty record of a server that did not answer", answer: { result: { state: "", keep_alive: "", unload_in: 0, active: 0, pid: 0 } }, status: {} },
    { name: "a server that is not ready", answer: null, status: { ready: false } },
  ])("shows no engine box for $name", async ({ answer, status }) => {
    const { s } = view({ state: { status }, answers: answer ? { GetEngineStatus: answer } : {} });
    await settle();
    expect(s.engine.value).toBeNull();
  });

  it("reads the catalogue again when it changed", async () => {
    const { fake, s } = view();
    await settle();
    fake.state.models = [...fake.state.models, fakeModel({ id: "new", downloaded: true })];
    fake.emit("models:changed", { reason: "download", id: "new" });
    await settle();
    expect(s.models.value.map((m) => m.id)).toContain("new");
  });
});

describe("saving choices", () => {
  it("saves keep-alive and the request archive onto the settings read just now", async () => {
    const { fake, s } = view({ state: { status: stopped, settings: { hf_token: "hf_keep" } } });
    await settle();
    s.setKeepAlive("1h");
    await settle();
    setLang("en");
    s.setSaveRequests("image");
    await settle();
    const [a, b] = savedSettings(fake);
    expect([a.server_keep_alive, a.hf_token, a.server_url]).toEqual(["1h", "hf_keep", "http://127.0.0.1:18080"]);
    expect([b.save_requests, b.record_lang, b.server_keep_alive]).toEqual(["image", "en", "1h"]);
  });

  it("saves nothing when the fresh settings cannot be read", async () => {
    const { fake, s } = view({ state: { status: stopped } });
    await settle();
    fake.answer("GetSettings", { error: "settings.json: unexpected EOF" });
    s.setKeepAlive("1m");
    await settle();
    expect(s.error.value).toBe("settings.json: unexpected EOF");
    fake.answer("GetSettings", { result: null });
    s.setSaveRequests("prompt");
    await settle();
    expect(s.error.value).toBe("Die Einstellungen ließen sich nicht lesen; nichts wurde gespeichert.");
    expect(savedSettings(fake)).toEqual([]);
  });
});

describe("the access key", () => {
  it("is saved trimmed when it changed, and only then", async () => {
    const { fake, s } = view({ state: { status: stopped, settings: { server_api_key: "old" } } });
    await settle();
    await s.keyLeft();
    expect(savedSettings(fake)).toEqual([]);
    s.apiKey.value = "  new-key ";
    await s.keyLeft();
    await s.keyLeft();
    expect(savedSettings(fake).map((x) => x.server_api_key)).toEqual(["new-key"]);
    expect(s.savedKey.value).toBe("new-key");
  });

  it("counts as saved only after the save went through", async () => {
    const { fake, s } = view({ state: { status: stopped } });
    await settle();
    fake.answer("SaveSettings", { error: "Schlüsselbund gesperrt" });
    s.apiKey.value = "k";
    await s.keyLeft();
    expect([s.savedKey.value, s.error.value]).toEqual(["", "Schlüsselbund gesperrt"]);
    fake.answer("SaveSettings", null);
    await s.keyLeft();
    expect(s.savedKey.value).toBe("k");
    expect(fake.state.settings.server_api_key).toBe("k");
  });

  it("is generated as 48 lower-case hex digits from the random source and saved at once", async () => {
    const { fake, s } = view({ state: { status: stopped } });
    await settle();
    await s.generateKey();
    expect(s.apiKey.value).toMatch(/^[0-9a-f]{48}$/);
    expect(s.apiKey.value.slice(0, 8)).toBe("000b1621");
    expect(fake.state.settings.server_api_key).toBe(s.apiKey.value);
  });

  it("is drawn from the platform's secure random source by default", async () => {
    const spy = vi.spyOn(crypto, "getRandomValues");
    const fake = new FakeBackend(fakeHandlers, { state: { status: stopped } });
    const s = createServerView(createBridge(fake), { ask: async () => false });
    await s.generateKey();
    expect(spy).toHaveBeenCalledTimes(1);
    expect(s.apiKey.value).toMatch(/^[0-9a-f]{48}$/);
    spy.mockRestore();
  });
});

describe("start, stop and the emergency stop", () => {
  it("starts with the view's choices and is busy until the new state is read", async () => {
    const { fake, s } = view({ state: { status: stopped } });
    await settle();
    s.port.value = "";
    s.bindAll.value = false;
    const done = s.startServer();
    expect(s.busy.value).toBe(true);
    await done;
    expect(s.busy.value).toBe(false);
    expect(fake.callsOf("StartServer")).toEqual([[{ modelId: "z-image-turbo", profileId: "cuda-12gb", port: 0, bindAll: false }]]);
    expect(s.status.value.running).toBe(true);
  });

  it("refuses a port out of range without calling anything", async () => {
    const { fake, s } = view({ state: { status: stopped } });
    await settle();
    s.port.value = "70000";
    await s.startServer();
    expect(s.error.value).toBe("Der Port muss eine ganze Zahl von 1 bis 65535 sein: „70000“");
    expect(fake.callsOf("StartServer")).toEqual([]);
  });

  it("shows why a start failed", async () => {
    const { s } = view({ state: { status: stopped } });
    await settle();
    s.modelId.value = "sd-turbo";
    await s.startServer();
    expect(s.error.value).toBe(
      'sd-turbo ist nicht vollstaendig geladen -- es fehlt noch: sd_turbo.safetensors, RealESRGAN_x4plus_anime_6B.pth\n\nIm Reiter "Modelle" herunterladen, dann erneut starten.',
    );
    expect(s.busy.value).toBe(false);
  });

  it.each([
    { name: "declined: nothing is called", answers: [false], resetError: "", reset: 0, start: 0, error: "" },
    { name: "accepted: the emergency stop, then the start", answers: [true], resetError: "", reset: 1, start: 1, error: "" },
    { name: "accepted, but the emergency stop fails: no start", answers: [true], resetError: "sd-server.exe laesst sich nicht beenden", reset: 1, start: 0, error: "sd-server.exe laesst sich nicht beenden" },
  ])("asks before replacing a foreign server; $name", async ({ answers, resetError, reset, start, error }) => {
    const { fake, s, asked } = view(
      { state: { status: { ...stopped, ready: true, foreign: true, modelId: "flux1-schnell" }, resetError } },
      { answers },
    );
    await settle();
    s.port.value = "18081";
    await s.startServer();
    expect(asked.map((r) => [show(r.title), show(r.text), show(r.ok), r.danger])).toEqual([
      [
        "Es läuft schon ein Server",
        "Auf Port 18081 antwortet bereits ein Server mit dem Modell „flux1-schnell“, den dieses Fenster nicht gestartet hat. Soll er beendet und mit der hier gewählten Einstellung neu gestartet werden?\n\nBeendet werden dabei alle VELK-SD-Server auf diesem Rechner.",
        "Beenden und neu starten",
        true,
      ],
    ]);
    expect([fake.callsOf("ResetServerState").length, fake.callsOf("StartServer").length, s.error.value]).toEqual([reset, start, error]);
    expect(s.busy.value).toBe(false);
  });

  it("stops, and asks before the emergency stop", async () => {
    const { fake, s, asked } = view({}, { answers: [false, true] });
    await settle();
    await s.stopServer();
    expect(s.status.value.running).toBe(false);
    await s.emergencyStop();
    expect(fake.callsOf("ResetServerState")).toEqual([]);
    await s.emergencyStop();
    expect(fake.callsOf("ResetServerState")).toEqual([[]]);
    expect(asked.map((r) => [show(r.title), show(r.ok)])).toEqual([
      ["Notbremse", "Alles beenden"],
      ["Notbremse", "Alles beenden"],
    ]);
  });

  it("unloads the model and reads the engine again", async () => {
    const { fake, s } = view();
    await settle();
    const done = s.unload();
    expect(s.unloading.value).toBe(true);
    await done;
    expect(s.unloading.value).toBe(false);
    expect(fake.callsOf("UnloadModel")).toEqual([[]]);
    expect(s.engine.value?.state).toBe("unloading");
    fake.state.engine = { ...fake.state.engine, state: "loaded", active: 1 };
    await s.unload();
    expect(s.error.value).toBe('entladen nicht moeglich: {"error":{"message":"es laeuft gerade ein Auftrag","type":"busy"}}');
  });
});

describe("the live log", () => {
  it("keeps the last 500 entries, without colour sequences", async () => {
    const { fake, s } = view();
    await settle();
    s.clearLog();
    for (let i = 1; i <= LOG_LIMIT + 1; i++) fake.emit("server:log", { channel: "sd", line: `\u001b[32mline ${i}\u001b[0m` });
    await settle();
    const log = s.log.value;
    expect(log).toHaveLength(LOG_LIMIT);
    expect([log[0].line, log.at(-1)!.line]).toEqual(["line 2", `line ${LOG_LIMIT + 1}`]);
    s.clearLog();
    expect(s.log.value).toEqual([]);
  });

  it("shows a burst of engine lines in one update, not one per line", async () => {
    const { fake, s } = view();
    await settle();
    s.clearLog();
    let updates = 0;
    const stop = effect(() => {
      void s.log.value;
      updates++;
    });
    for (let i = 1; i <= 300; i++) fake.emit("server:log", { channel: "sd", line: `step ${i}` });
    expect(s.log.value).toEqual([]);
    await settle();
    stop();
    expect(updates).toBe(2);
    expect(s.log.value.map((e) => e.line)).toEqual(Array.from({ length: 300 }, (_, i) => `step ${i + 1}`));
  });

  it("colours lifecycle notes blue even when they report a failure, and lines by what they show", async () => {
    const { fake, s } = view();
    await settle();
    s.clearLog();
    fake.emit("server:log", { channel: "lifecycle", line: "Notbremse fehlgeschlagen: x" });
    fake.emit("server:log", { channel: "stdout", line: "[ERROR] kaputt" });
    // A colour sequence right before a word would hide it from the word rules.
    fake.emit("server:log", { channel: "sd", line: "\u001b[31merror: model not found\u001b[0m" });
    fake.emit("server:log", { channel: "sd", line: "\u001b[33mwarning\u001b[0m: low VRAM" });
    await settle();
    expect(s.log.value.map((e) => e.tone)).toEqual(["lifecycle", "error", "error", "warn"]);
  });
});

describe("copying an address", () => {
  it("says copied for a moment, and only when the copy worked", async () => {
    const copies: string[] = [];
    let fail = false;
    const { s } = view({}, {
      copy: async (text) => {
        if (fail) throw new Error("denied");
        copies.push(text);
      },
    });
    await settle();
    s.copy("http://localhost:18081/v1");
    await settle();
    expect(s.copied.value).toBe("http://localhost:18081/v1");
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.copied.value).toBe("");
    fail = true;
    s.copy("http://10.0.0.7:18081/v1");
    await settle();
    expect(s.copied.value).toBe("");
    expect(copies).toEqual(["http://localhost:18081/v1"]);
  });
});
