import type { DownloadPlan, ModelInfo, Tuning } from "../types";
import type { FakeBackend, Handlers } from "./backend";
import type { FileSource } from "./catalogue";
import { quote } from "./frame";
import { startServer } from "./server";

const GIB = 1_073_741_824;
const TUNING_SWITCHES: [keyof Tuning, string, string, string][] = [
  ["vae", "--vae-on-cpu", "cpu", "gpu"],
  ["text_encoder", "--clip-on-cpu", "cpu", "gpu"],
  ["vae_tiling", "--vae-tiling", "on", "off"],
  ["offload", "--offload-to-cpu", "on", "off"],
];

function entry(f: FakeBackend, id: string, missing = "nicht in models.json"): ModelInfo {
  const m = f.state.models.find((r) => r.id === id);
  if (!m) throw new Error(`Modell ${quote(id)} ${missing}`);
  return m;
}

// The required files of a model that are not present.
export function missingOf(f: FakeBackend, id: string): string[] {
  return [...entry(f, id).missingFiles];
}

// The repository of a file address: everything before "/resolve/".
function repoOf(url: string): string {
  const i = url.indexOf("/resolve/");
  return i > 0 ? url.slice(0, i) : url;
}

// A gated repository refuses size probes and transfers while no token is saved.
function refused(f: FakeBackend, url: string): boolean {
  return !f.state.settings.hf_token && f.state.gatedRepos.includes(repoOf(url));
}

// The files that can be fetched: those with an address.
function downloads(f: FakeBackend, m: ModelInfo): FileSource[] {
  return (f.state.sources[m.id] ?? []).filter((s) => m.files.includes(s.file) && s.url);
}

function missingBytes(f: FakeBackend, m: ModelInfo): { bytes: number; blocked: string[] } {
  const pairs = downloads(f, m);
  let bytes = 0;
  let unknown = 0;
  const blocked: string[] = [];
  for (const p of pairs) {
    if (!m.missingFiles.includes(p.file)) continue;
    if (refused(f, p.url)) {
      unknown++;
      if (!blocked.includes(repoOf(p.url))) blocked.push(repoOf(p.url));
    } else bytes += p.bytes;
  }
  if (unknown > 0) bytes += Math.trunc((GIB * m.sizeGB * unknown) / pairs.length);
  return { bytes, blocked };
}

// A file that arrived is present for every model that lists it; one that was
// deleted is gone for all of them.
function setPresent(f: FakeBackend, file: string, present: boolean): void {
  f.state.models = f.state.models.map((m) => {
    if (!m.files.includes(file)) return m;
    const haveFiles = m.files.filter((x) => (x === file ? present : m.haveFiles.includes(x)));
    const missingFiles = m.files.filter((x) => !haveFiles.includes(x));
    return { ...m, haveFiles, missingFiles, downloaded: missingFiles.length === 0 };
  });
}

function updateRow(f: FakeBackend, id: string, change: Partial<ModelInfo>): void {
  f.state.models = f.state.models.map((m) => (m.id === id ? { ...m, ...change } : m));
}

function httpError(status: number, url: string): string {
  if (status === 401 || status === 403) {
    return (
      `Zugriff verweigert (HTTP ${status}). Dieses Repo verlangt eine Zustimmung zu seinen Lizenzbedingungen und einen Zugangstoken.\n\n` +
      `1. ${repoOf(url)} im Browser oeffnen und die Bedingungen annehmen\n2. Unter huggingface.co/settings/tokens einen Token erzeugen\n` +
      "3. Ihn in Einstellungen -> HuggingFace Token eintragen und speichern\n\nDanach den Download erneut starten."
    );
  }
  return `HTTP ${status} von ${url}`;
}

interface Transfer {
  id: string;
  file: string;
  url: string;
  timer?: ReturnType<typeof setTimeout>;
  cancelled: boolean;
}

// Downloads that run, by model id, per fake.
const running = new WeakMap<FakeBackend, Map<string, Transfer>>();

function registry(f: FakeBackend): Map<string, Transfer> {
  let r = running.get(f);
  if (!r) {
    r = new Map();
    running.set(f, r);
  }
  return r;
}

// One model's download: its missing files one after the other, a progress
// event per tick, the final one after each file, then done and the automatic
// start when no own server runs.
function runDownload(f: FakeBackend, t: Transfer): void {
  const m = entry(f, t.id);
  const planned = missingBytes(f, m).bytes;
  const queue = downloads(f, m).filter((p) => m.missingFiles.includes(p.file));
  let done = 0;
  let announcedWait = "";

  const end = (error?: string) => {
    registry(f).delete(t.id);
    updateRow(f, t.id, { downloading: false, downloadedBytes: 0, totalBytes: 0 });
    if (error !== undefined) {
      f.emit("model:download:error", { id: t.id, error });
      return;
    }
    f.emit("model:download:done", { id: t.id });
    f.emit("models:changed", { reason: "download", id: t.id });
    const s = f.state.status;
    if (!s.running && !s.foreign) {
      const set = f.state.settings;
      try {
        startServer(f, {
          modelId: t.id,
          profileId: set.active_profile,
          port: set.server_port ?? 0,
          bindAll: set.server_bind_all ?? false,
        });
      } catch {
        // The automatic start only logs.
      }
    }
  };

  const next = () => {
    if (t.cancelled) return;
    const p = queue[0];
    if (!p) return end();
    if (entry(f, t.id).haveFiles.includes(p.file)) {
      queue.shift();
      return schedule(next);
    }
    // Another download holds the same file: wait for it.
    const holder = [...registry(f).values()].find((o) => o !== t && o.file === p.file);
    if (holder) {
      if (announcedWait !== p.file) {
        announcedWait = p.file;
        f.emit("model:download:progress", { id: t.id, file: p.file, downloaded: 0, total: 0, waiting: true });
      }
      return schedule(next);
    }
    if (refused(f, p.url)) return end(httpError(401, p.url));
    if (f.state.failingFiles[p.file]) return end(f.state.failingFiles[p.file]);
    t.file = p.file;
    t.url = p.url;
    let tick = 0;
    const step = () => {
      if (t.cancelled) return;
      tick++;
      const got = Math.min(p.bytes, Math.round((p.bytes * tick) / f.state.downloadTicks));
      updateRow(f, t.id, { downloadedBytes: got, totalBytes: p.bytes });
      f.emit("model:download:progress", {
        id: t.id, file: p.file, downloaded: got, total: p.bytes, overall: done + got, overallTotal: planned,
      });
      if (got < p.bytes) return schedule(step);
      done += p.bytes;
      t.file = "";
      setPresent(f, p.file, true);
      queue.shift();
      schedule(next);
    };
    schedule(step);
  };

  const schedule = (fn: () => void) => {
    t.timer = setTimeout(fn, f.state.downloadTickMs);
  };
  schedule(next);
}

export const modelsHandlers: Handlers = {
  // Empty lists travel as null, as the native side writes them.
  ListModels: (_, f) =>
    f.state.models.map((m) => {
      const row: Record<string, unknown> = { ...m };
      for (const k of ["files", "haveFiles", "missingFiles", "defaultArgs"] as const) {
        if (!m[k]?.length) row[k] = null;
      }
      return row;
    }),

  GetDownloadPlan: ([id], f): DownloadPlan => {
    const m = entry(f, String(id));
    const { bytes, blocked } = missingBytes(f, m);
    const free = f.state.freeBytes;
    return {
      modelId: m.id,
      name: m.name,
      missingBytes: bytes,
      freeBytes: free,
      enough: free < 0 || free >= bytes + GIB,
      modelsDir: f.state.paths.models,
      blocked: (blocked.length ? blocked : null) as string[],
    };
  },

  StartDownload: ([id], f) => {
    const key = String(id);
    entry(f, key);
    if (registry(f).has(key)) throw new Error("Download laeuft bereits");
    const t: Transfer = { id: key, file: "", url: "", cancelled: false };
    registry(f).set(key, t);
    updateRow(f, key, { downloading: true, downloadedBytes: 0, totalBytes: 0 });
    runDownload(f, t);
    return null;
  },

  CancelDownload: ([id], f) => {
    const key = String(id);
    const t = registry(f).get(key);
    if (!t) throw new Error(`kein aktiver Download fuer ${key}`);
    t.cancelled = true;
    clearTimeout(t.timer);
    // The worker notices at its next step; the half file is deleted.
    setTimeout(() => {
      registry(f).delete(key);
      updateRow(f, key, { downloading: false, downloadedBytes: 0, totalBytes: 0 });
      f.emit("model:download:error", { id: key, error: "context canceled" });
    }, 0);
    return null;
  },

  DeleteModelFiles: ([id], f) => {
    const m = entry(f, String(id), "nicht gefunden");
    for (const file of m.files) {
      const shared = f.state.models.some((o) => o.id !== m.id && o.files.includes(file));
      if (!shared) setPresent(f, file, false);
    }
    f.emit("models:changed", { reason: "delete", id: m.id });
    return null;
  },

  SaveTuning: ([id, tuning], f) => {
    const m = entry(f, String(id));
    const t = (tuning ?? {}) as Tuning;
    for (const [key, flag, on, off] of TUNING_SWITCHES) {
      const v = t[key];
      if (v && v !== on && v !== off) throw new Error(`${flag}: unbekannter Wert ${quote(v)}`);
    }
    const saved: Tuning = {};
    for (const [key] of TUNING_SWITCHES) if (t[key]) saved[key] = t[key];
    updateRow(f, m.id, { tuning: saved });
    // A loaded model of the answering server is unloaded so that the change
    // applies at its next load; a running request refuses that.
    const s = f.state.status;
    if (s.ready && s.modelId === m.id && f.state.engine.state !== "unloaded") {
      if (f.state.engine.active > 0) return false;
      f.state.engine = { ...f.state.engine, state: "unloaded", unload_in: -1, pid: 0 };
    }
    return true;
  },
};
