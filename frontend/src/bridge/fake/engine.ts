// The fake's engine and job slots. The engine works through one job after the
// other, as sd-server does, and finishes a job whose caller gave up (its
// progress lines keep coming). A slot holds the one image or video job of the
// panel: a new job cancels the one before it.
import type { ModelInfo } from "../types";
import type { FakeBackend } from "./backend";
import { quote } from "./frame";


export interface Slot {
  cancelled: Promise<"cancelled">;
  cancel(): void;
}

interface PerFake {
  engine: Promise<void>;
  slots: Map<string, Slot>;
}

const perFake = new WeakMap<FakeBackend, PerFake>();

function of(f: FakeBackend): PerFake {
  let p = perFake.get(f);
  if (!p) {
    p = { engine: Promise.resolve(), slots: new Map() };
    perFake.set(f, p);
  }
  return p;
}

export const pause = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

// Queues work on the engine; resolves when it is done.
export function onEngine(f: FakeBackend, work: () => Promise<void>): Promise<void> {
  const p = of(f);
  const run = p.engine.then(work);
  p.engine = run.catch(() => {});
  return run;
}

export function engineIdle(f: FakeBackend): Promise<void> {
  return of(f).engine;
}

export function begin(f: FakeBackend, kind: string): Slot {
  const p = of(f);
  p.slots.get(kind)?.cancel();
  let cancel = () => {};
  const cancelled = new Promise<"cancelled">((ok) => (cancel = () => ok("cancelled")));
  const slot: Slot = {
    cancelled,
    cancel: () => {
      if (p.slots.get(kind) === slot) p.slots.delete(kind);
      cancel();
    },
  };
  p.slots.set(kind, slot);
  return slot;
}

// Releases the slot only while it still holds this job.
export function end(f: FakeBackend, kind: string, slot: Slot): void {
  const p = of(f);
  if (p.slots.get(kind) === slot) p.slots.delete(kind);
}

export function cancelSlot(f: FakeBackend, kind: string): void {
  of(f).slots.get(kind)?.cancel();
}

export const NOT_RUNNING = "Server laeuft nicht -- bitte erst im Server-Tab starten";

export function catalogueEntry(f: FakeBackend, id: string): ModelInfo {
  const m = f.state.models.find((x) => x.id === id);
  if (!m) throw new Error(`Modell ${quote(id)} nicht in models.json`);
  return m;
}


export function randomSeed(): number {
  return Math.floor(Math.random() * 2147483647) + 1;
}

// The saved file's name: creation time, model id, seed.
export function savedPath(f: FakeBackend, model: string, seed: number, ext: string): string {
  const d = new Date();
  const p2 = (n: number) => String(n).padStart(2, "0");
  const stamp = `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}_${p2(d.getHours())}${p2(d.getMinutes())}${p2(d.getSeconds())}`;
  const safe = model.replace(/[^A-Za-z0-9._-]+/g, "-") || "bild";
  return `${f.state.paths.output}/${stamp}_${safe}_${seed}.${ext}`;
}

// The usage peak as the native side writes it.
export function usageText(lang: string): string {
  return lang === "en"
    ? "GPU 97% · VRAM 10.2 of 12.0 GB · RAM 3.4 GB · CPU 12%"
    : "GPU 97 % · VRAM 10,2 von 12,0 GB · RAM 3,4 GB · CPU 12 %";
}
