import type { Args, EventName, Events, MethodName, ModelInfo, Result } from "./types";
import { httpTransport, windowTransport, type Transport, type WindowBridge } from "./transports";

// The native side writes an empty list as null. Every list the page reads is
// made a list here, once, so no view tests for null.
export function asList<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}

function modelRow(m: ModelInfo): ModelInfo {
  return {
    ...m,
    files: asList(m.files),
    haveFiles: asList(m.haveFiles),
    missingFiles: asList(m.missingFiles),
    defaultArgs: asList(m.defaultArgs),
  };
}

type Fix<T> = (v: T) => T;

// Per method and per event: how lists inside the answer are read. Methods and
// events not listed here carry no list.
const resultFixes: { [M in MethodName]?: Fix<Result<M>> } = {
  ListModels: (v) => asList(v).map(modelRow),
  ListProfiles: (v) =>
    asList(v).map((p) => ({ ...p, build_flags: asList(p.build_flags), runtime_args: asList(p.runtime_args) })),
  GetClientURLs: (v) => asList(v),
  PickPhotos: (v) => asList(v),
  GetDownloadPlan: (v) => (v ? { ...v, blocked: asList(v.blocked) } : v),
};

const payloadFixes: { [E in EventName]?: Fix<Events[E]> } = {
  "app:confirmClose": (v) => ({ ...(v ?? {}), remoteClients: asList(v?.remoteClients) }),
  "images:dropped": (v) => asList(v),
};

export interface Bridge {
  call<M extends MethodName>(method: M, ...args: Args<M>): Promise<Result<M>>;
  on<E extends EventName>(event: E, fn: (payload: Events[E]) => void): () => void;
}

export function createBridge(t: Transport): Bridge {
  return {
    async call(method, ...args) {
      const v = (await t.call(method, args)) as never;
      const fix = resultFixes[method] as Fix<unknown> | undefined;
      return (fix ? fix(v) : v) as never;
    },
    on(event, fn) {
      const fix = payloadFixes[event] as Fix<unknown> | undefined;
      return t.on(event, (p) => fn((fix ? fix(p) : p) as never));
    },
  };
}

declare global {
  interface Window {
    velksdBridge?: WindowBridge;
  }
}

// The window host injects its shim before the page runs; the test host needs
// nothing; ?backend=fake runs the page against the in-page fake.
export type TransportKind = "window" | "fake" | "http";

export function transportKind(win: Pick<Window, "velksdBridge" | "location">): TransportKind {
  if (win.velksdBridge) return "window";
  if (new URLSearchParams(win.location.search).get("backend") === "fake") return "fake";
  return "http";
}

export function transportFor(kind: TransportKind, win: Window, fake: () => Transport): Transport {
  switch (kind) {
    case "window":
      return windowTransport(win.velksdBridge!);
    case "fake":
      return fake();
    case "http":
      return httpTransport();
  }
}

// The page's one bridge, installed at start; views call through these.
let current: Bridge | null = null;

export function installBridge(b: Bridge): void {
  current = b;
}

function bridge(): Bridge {
  if (!current) throw new Error("bridge used before page start");
  return current;
}

export function call<M extends MethodName>(method: M, ...args: Args<M>): Promise<Result<M>> {
  return bridge().call(method, ...args);
}

export function on<E extends EventName>(event: E, fn: (payload: Events[E]) => void): () => void {
  return bridge().on(event, fn);
}
