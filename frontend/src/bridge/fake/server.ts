import type { EngineStatus, StartServerReq } from "../types";
import type { FakeBackend, Handlers } from "./backend";
import { missingOf } from "./models";

const DEFAULT_PORT = 18081;
const portOf = (p: number) => (p > 0 ? p : DEFAULT_PORT);

// What GetEngineStatus gives when the server does not answer.
const NO_ENGINE: EngineStatus = { state: "", keep_alive: "", unload_in: 0, active: 0, pid: 0 };

// The run of the own server: each start gets a number, so that timers of an
// earlier run leave a later one alone.
const runs = new WeakMap<FakeBackend, number>();

function log(f: FakeBackend, channel: string, line: string): void {
  f.emit("server:log", { channel, line });
}

// Seconds of a keep-alive text as the server reads it ("5m", "1h", "90"); a
// negative value keeps the model loaded.
function keepSeconds(text: string | undefined): number {
  const v = (text ?? "").trim();
  if (v === "") return 300;
  if (v.startsWith("-")) return -1;
  if (/^\d+$/.test(v)) return Number(v);
  let s = 0;
  for (const [, n, u] of v.matchAll(/(\d+)(h|m|s)/g)) s += Number(n) * (u === "h" ? 3600 : u === "m" ? 60 : 1);
  return s;
}

// The server answers its readiness probe some time after the start, having
// loaded its model once; the engine log tells how it went.
function becomeReady(f: FakeBackend, run: number, modelId: string): void {
  setTimeout(() => {
    if (runs.get(f) !== run || !f.state.status.running) return;
    const keep = keepSeconds(f.state.settings.server_keep_alive);
    f.state.status = { ...f.state.status, ready: true };
    f.state.engine = {
      state: "loaded",
      keep_alive: keep < 0 ? "never" : `${Math.floor(keep / 60)}m${keep % 60}s`,
      unload_in: keep,
      active: 0,
      pid: f.state.status.pid + 1,
    };
    log(f, "sd", `[INFO ] stable-diffusion.cpp:212 - loading model from 'models/${modelId}'`);
    log(f, "sd", "  |==================================================| 1130/1130 - 412.5MB/s");
    log(f, "sd", "\u001b[33m[WARN ] ggml_extend.hpp:62 - flash attention in use, results may differ slightly\u001b[0m");
    log(f, "sd", "[INFO ] server.cpp:1024 - listening on 127.0.0.1:18080");
    log(f, "stdout", `Modell ${modelId} geladen, bereit auf Port ${f.state.status.port || DEFAULT_PORT}`);
  }, f.state.readyAfterMs);
}

function stopRun(f: FakeBackend, note: string): void {
  runs.set(f, (runs.get(f) ?? 0) + 1);
  f.state.status = { ...f.state.status, running: false, ready: false, pid: 0, startedAt: 0, uptime: 0, foreign: false };
  f.state.engine = { ...NO_ENGINE };
  log(f, "lifecycle", note);
  f.emit("server:status");
}

export function startServer(f: FakeBackend, req: StartServerReq): null {
  const s = f.state.status;
  if (s.running) throw new Error(`Server laeuft bereits (PID ${s.pid}) -- erst stoppen`);
  if (!req.modelId) throw new Error("Modell-ID fehlt");
  const missing = missingOf(f, req.modelId);
  if (missing.length) {
    throw new Error(
      `${req.modelId} ist nicht vollstaendig geladen -- es fehlt noch: ${missing.join(", ")}\n\n` +
        'Im Reiter "Modelle" herunterladen, dann erneut starten.',
    );
  }
  if (s.foreign) throw new Error(`Auf Port ${portOf(req.port)} antwortet bereits ein Server -- erst beenden (Notbremse)`);

  const run = (runs.get(f) ?? 0) + 1;
  runs.set(f, run);
  const pid = 5000 + run * 10;
  f.state.status = {
    running: true,
    ready: false,
    pid,
    modelId: req.modelId,
    profileId: req.profileId,
    port: req.port,
    bindAll: req.bindAll,
    startedAt: Math.floor(Date.now() / 1000),
    uptime: 0,
    foreign: false,
  };
  f.state.engine = { state: "loading", keep_alive: "", unload_in: -1, active: 0, pid: pid + 1 };
  f.state.settings = {
    ...f.state.settings,
    active_model: req.modelId,
    active_profile: req.profileId,
    server_port: req.port > 0 ? req.port : undefined,
    server_bind_all: req.bindAll,
  };
  f.emit("server:status");
  log(f, "stdout", `velksd-server v${f.state.version} – Modell ${req.modelId}, Profil ${req.profileId || "-"}`);
  log(f, "stdout", `log: ${f.state.paths.logs}/sd-server.log`);
  log(f, "stderr", `${new Date().toISOString().slice(0, 19).replace("T", " ")} listening on ${req.bindAll ? "0.0.0.0" : "localhost"}:${portOf(req.port)}`);
  becomeReady(f, run, req.modelId);
  return null;
}

export const serverHandlers: Handlers = {
  StartServer: ([req], f) => startServer(f, req as StartServerReq),

  // The exit watcher reports the stop, then the stop itself says so once more.
  StopServer: (_, f) => {
    if (!f.state.status.running) return null;
    stopRun(f, "server gestoppt");
    f.emit("server:status");
    return null;
  },

  ResetServerState: (_, f) => {
    if (f.state.resetError) {
      f.emit("server:status");
      log(f, "lifecycle", `Notbremse fehlgeschlagen: ${f.state.resetError}`);
      throw new Error(f.state.resetError);
    }
    const ownRun = f.state.status.running;
    f.state.status = { ...f.state.status, running: false, ready: false, pid: 0, startedAt: 0, uptime: 0, foreign: false };
    f.state.engine = { ...NO_ENGINE };
    f.emit("server:status");
    log(f, "lifecycle", "ResetServerState: killed velksd-server / sd-server / sd, removed .velksd-server.pid");
    // The killed run's exit is reported later, as for any exit.
    if (ownRun) setTimeout(() => stopRun(f, "server exited: signal: killed"), 0);
    return null;
  },

  GetEngineStatus: (_, f) => (f.state.status.ready ? f.state.engine : NO_ENGINE),

  UnloadModel: (_, f) => {
    const port = portOf(f.state.status.port || f.state.settings.server_port || 0);
    if (!f.state.status.ready) {
      throw new Error(`Failed to connect to 127.0.0.1 port ${port} after 0 ms: Couldn't connect to server`);
    }
    const e = f.state.engine;
    if (e.state === "loaded" && e.active > 0) {
      throw new Error('entladen nicht moeglich: {"error":{"message":"es laeuft gerade ein Auftrag","type":"busy"}}');
    }
    if (e.state !== "loaded") return null;
    f.state.engine = { ...e, state: "unloading", unload_in: -1 };
    const run = runs.get(f);
    setTimeout(() => {
      if (runs.get(f) !== run) return;
      f.state.engine = { ...f.state.engine, state: "unloaded", pid: 0 };
      log(f, "stdout", "Modell wird entladen (auf Anforderung)");
    }, f.state.downloadTickMs);
    return null;
  },

  GetClientURLs: ([port, bindAll], f) => {
    const p = portOf(Number(port));
    const local = { url: `http://localhost:${p}/v1`, label: "localhost" };
    if (!bindAll) return [local];
    return [
      ...f.state.lan.map((a) => ({ url: `http://${a.ip}:${p}/v1`, label: a.interface })),
      ...(f.state.hostname ? [{ url: `http://${f.state.hostname}:${p}/v1`, label: "hostname" }] : []),
      local,
    ];
  },

  GetPaths: (_, f) => f.state.paths,
};
