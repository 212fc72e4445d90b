import { effect, signal } from "@preact/signals";
import type { Bridge } from "../../bridge/bridge";
import type { ClientURL, EngineStatus, ModelInfo, Profile, ServerStatus, Settings } from "../../bridge/types";
import type { AskRequest } from "../../frame/ask";
import { refresher } from "../../frame/refresher";
import { lang, t } from "../../texts/lang";
import { updateSettings } from "../common/settings";
import { hex, logTone, parsePort, stripAnsi, type LogTone } from "./logic";

export const SERVER_POLL_MS = 2000;
export const LOG_LIMIT = 500;
export const COPIED_MS = 1500;
// Engine lines come in bursts of hundreds: they are collected and shown
// together, so the view renders once per burst, not once per line.
export const LOG_FLUSH_MS = 5;
const DEFAULT_PORT = "18081";

export interface LogEntry {
  n: number;
  channel: string;
  line: string;
  tone: LogTone;
}

export interface ServerDeps {
  ask: (req: AskRequest) => Promise<boolean>;
  random?: (n: number) => Uint8Array;
  copy?: (text: string) => Promise<void>;
}

const EMPTY_STATUS: ServerStatus = {
  running: false, ready: false, pid: 0, modelId: "", profileId: "", port: 0, bindAll: false,
  startedAt: 0, uptime: 0, foreign: false,
};

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

// The model chosen at start: the last one started when it is downloaded, else
// the first downloaded one.
export function pickModel(models: readonly ModelInfo[], active: string | undefined): string {
  const ready = models.filter((m) => m.downloaded);
  return (ready.find((m) => m.id === active) ?? ready[0])?.id ?? "";
}

export function pickProfile(profiles: readonly Profile[], active: string | undefined): string {
  return (profiles.find((p) => p.id === active) ?? profiles[0])?.id ?? "";
}

export function createServerView(b: Bridge, deps: ServerDeps) {
  const random = deps.random ?? ((n) => crypto.getRandomValues(new Uint8Array(n)));
  const copyText = deps.copy ?? ((text) => navigator.clipboard.writeText(text));

  const status = signal<ServerStatus>(EMPTY_STATUS);
  const models = signal<ModelInfo[]>([]);
  const profiles = signal<Profile[]>([]);
  const modelId = signal("");
  const profileId = signal("");
  const port = signal(DEFAULT_PORT);
  const bindAll = signal(true);
  const keepAlive = signal("5m");
  const saveRequests = signal("off");
  const apiKey = signal("");
  const savedKey = signal("");
  const archiveDir = signal("");
  const engine = signal<EngineStatus | null>(null);
  const urls = signal<ClientURL[]>([]);
  const copied = signal("");
  const busy = signal(false);
  const unloading = signal(false);
  const error = signal("");
  const log = signal<LogEntry[]>([]);
  let lineNo = 0;

  function applyModels(list: ModelInfo[], settings?: Settings | null): void {
    models.value = list;
    if (!modelId.peek() && list.length) modelId.value = pickModel(list, settings?.active_model);
  }

  // One reading of the server and, while it is ready, of its engine. Reads
  // never stack, and the last one applied is the newest.
  const refresh = refresher(
    async () => {
      const s = await b.call("ServerStatus");
      const e = s.running && s.ready ? await b.call("GetEngineStatus").catch(() => null) : null;
      return { s, e };
    },
    ({ s, e }) => {
      status.value = s;
      if (s.running) {
        if (s.modelId) modelId.value = s.modelId;
        if (s.profileId) profileId.value = s.profileId;
        if (s.port) port.value = String(s.port);
        bindAll.value = s.bindAll;
      }
      // An empty state is the record of a server that did not answer.
      engine.value = e && e.state ? e : null;
    },
  );

  const reloadModels = refresher(
    () => b.call("ListModels"),
    (list) => applyModels(list),
  );

  // The client addresses follow the port field and the bind-all box; a failed
  // call lists none.
  const refreshURLs = refresher(
    () => b.call("GetClientURLs", parsePort(port.peek(), true) ?? 0, bindAll.peek()).catch(() => [] as ClientURL[]),
    (list) => (urls.value = list),
  );

  async function load(): Promise<void> {
    const [m, p, s, paths] = await Promise.allSettled([
      b.call("ListModels"),
      b.call("ListProfiles"),
      b.call("GetSettings"),
      b.call("GetPaths"),
    ]);
    const settings = s.status === "fulfilled" ? s.value : null;
    const failures: string[] = [];
    if (m.status === "fulfilled") applyModels(m.value, settings);
    else failures.push(message(m.reason));
    if (p.status === "fulfilled") {
      profiles.value = p.value;
      if (!profileId.peek() && p.value.length) profileId.value = pickProfile(p.value, settings?.active_profile);
    } else failures.push(message(p.reason));
    if (settings) {
      if ((settings.server_port ?? 0) > 0) port.value = String(settings.server_port);
      if (typeof settings.server_bind_all === "boolean") bindAll.value = settings.server_bind_all;
      apiKey.value = settings.server_api_key ?? "";
      savedKey.value = apiKey.peek();
      if (settings.server_keep_alive) keepAlive.value = settings.server_keep_alive;
      if (settings.save_requests) saveRequests.value = settings.save_requests;
    }
    if (paths.status === "fulfilled") archiveDir.value = paths.value?.requests ?? "";
    else failures.push(message(paths.reason));
    if (failures.length) error.value = failures.join("\n");
  }

  let pending: LogEntry[] = [];
  let flushTimer: ReturnType<typeof setTimeout> | undefined;

  function flushLog(): void {
    flushTimer = undefined;
    const all = [...log.peek(), ...pending];
    pending = [];
    log.value = all.length > LOG_LIMIT ? all.slice(all.length - LOG_LIMIT) : all;
  }

  function appendLog(channel: string, line: string): void {
    // Coloured by what is shown: a colour sequence before a word would hide it from the word rules.
    const shown = stripAnsi(line);
    pending.push({ n: ++lineNo, channel, line: shown, tone: logTone(channel, shown) });
    if (pending.length > 2 * LOG_LIMIT) pending = pending.slice(pending.length - LOG_LIMIT);
    flushTimer ??= setTimeout(flushLog, LOG_FLUSH_MS);
  }

  function clearLog(): void {
    pending = [];
    log.value = [];
  }

  function saveSettings(change: Partial<Settings>): Promise<void> {
    return updateSettings(b, () => change).then(
      () => {},
      (err) => {
        error.value = message(err);
        throw err;
      },
    );
  }

  function setKeepAlive(v: string): void {
    keepAlive.value = v;
    saveSettings({ server_keep_alive: v }).catch(() => {});
  }

  function setSaveRequests(v: string): void {
    saveRequests.value = v;
    saveSettings({ save_requests: v, record_lang: lang.peek() }).catch(() => {});
  }

  // The key counts as saved only once the save went through, so a failed save
  // is tried again at the next change.
  async function saveKey(key: string): Promise<void> {
    if (key === savedKey.peek()) return;
    try {
      await saveSettings({ server_api_key: key });
      savedKey.value = key;
    } catch {
      // Shown in the error box.
    }
  }

  function keyLeft(): Promise<void> {
    return saveKey(apiKey.peek().trim());
  }

  function generateKey(): Promise<void> {
    apiKey.value = hex(random(24));
    return saveKey(apiKey.peek());
  }

  function copy(text: string): void {
    Promise.resolve()
      .then(() => copyText(text))
      .then(
        () => {
          copied.value = text;
          setTimeout(() => {
            if (copied.peek() === text) copied.value = "";
          }, COPIED_MS);
        },
        () => {},
      );
  }

  // Runs one start, stop or emergency stop: the error cleared, busy until the
  // call has answered and the view has read the new state.
  async function busyWith(work: () => Promise<unknown>): Promise<void> {
    error.value = "";
    busy.value = true;
    try {
      await work();
    } catch (err) {
      error.value = message(err);
    } finally {
      await refresh();
      busy.value = false;
    }
  }

  async function startServer(): Promise<void> {
    if (busy.peek()) return;
    const p = parsePort(port.peek(), true);
    if (p === null) {
      error.value = t("server.badPort", port.peek());
      return;
    }
    const s = status.peek();
    if (s.foreign) {
      const modelName = s.modelId || "?";
      const portText = port.peek();
      const yes = await deps.ask({
        title: () => t("server.replaceTitle"),
        text: () => t("server.replaceText", modelName, portText),
        ok: () => t("server.replaceOk"),
        danger: true,
      });
      if (!yes) return;
      error.value = "";
      busy.value = true;
      try {
        await b.call("ResetServerState");
      } catch (err) {
        error.value = message(err);
        busy.value = false;
        return;
      }
    }
    await busyWith(() =>
      b.call("StartServer", { modelId: modelId.peek(), profileId: profileId.peek(), port: p, bindAll: bindAll.peek() }),
    );
  }

  function stopServer(): Promise<void> {
    if (busy.peek()) return Promise.resolve();
    return busyWith(() => b.call("StopServer"));
  }

  async function emergencyStop(): Promise<void> {
    if (busy.peek()) return;
    const yes = await deps.ask({
      title: () => t("server.reset"),
      text: () => t("server.resetConfirm"),
      ok: () => t("server.resetOk"),
      danger: true,
    });
    if (yes) await busyWith(() => b.call("ResetServerState"));
  }

  async function unload(): Promise<void> {
    unloading.value = true;
    try {
      await b.call("UnloadModel");
    } catch (err) {
      error.value = message(err);
    }
    await refresh();
    unloading.value = false;
  }

  function openArchive(): void {
    b.call("OpenPath", archiveDir.peek()).catch((err) => (error.value = message(err)));
  }

  function start(pollMs = SERVER_POLL_MS): () => void {
    const offs = [
      b.on("server:log", (p) => appendLog(p?.channel ?? "", p?.line ?? "")),
      b.on("server:status", () => void refresh()),
      b.on("models:changed", () => void reloadModels()),
    ];
    let stopURLs = () => {};
    let timer: ReturnType<typeof setInterval> | undefined;
    let ended = false;
    void load().then(() => {
      if (ended) return;
      void refresh();
      // Reads both fields, so it runs again whenever either changes.
      stopURLs = effect(() => {
        void port.value;
        void bindAll.value;
        void refreshURLs();
      });
      timer = setInterval(() => void refresh(), pollMs);
    });
    return () => {
      ended = true;
      clearInterval(timer);
      clearTimeout(flushTimer);
      flushTimer = undefined;
      stopURLs();
      offs.forEach((off) => off());
    };
  }

  return {
    status, models, profiles, modelId, profileId, port, bindAll, keepAlive, saveRequests, apiKey, savedKey,
    archiveDir, engine, urls, copied, busy, unloading, error, log,
    refresh, load, setKeepAlive, setSaveRequests, keyLeft, generateKey, copy,
    startServer, stopServer, emergencyStop, unload, openArchive, clearLog, start,
  };
}

export type ServerState = ReturnType<typeof createServerView>;
