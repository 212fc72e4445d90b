import { Hub, type Handler } from "../hub";
import type { Transport } from "../transports";
import { METHOD_NAMES } from "../types";
import {
  decodeAnswer, decodeEvent, encodeAnswer, encodeCall, encodeEvent, settle,
  type AnswerMessage, type CallMessage,
} from "../wire";
import { defaultFakeState, type FakeState } from "./state";

export type FakeHandler = (args: unknown[], fake: FakeBackend) => unknown | Promise<unknown>;
export type Handlers = Record<string, FakeHandler>;

// A scripted answer that replaces a handler: a result, or a failed call.
export type FakeScript = { result: unknown } | { error: string };

export interface FakeInit {
  state?: { [K in keyof FakeState]?: Partial<FakeState[K]> | FakeState[K] };
  answers?: Record<string, FakeScript>;
}

export interface FakeCall {
  method: string;
  args: unknown[];
}

function mergeState(init: FakeInit["state"]): FakeState {
  const s = defaultFakeState() as unknown as Record<string, unknown>;
  for (const [k, v] of Object.entries(init ?? {})) {
    const base = s[k];
    s[k] =
      base && typeof base === "object" && !Array.isArray(base) && v && typeof v === "object" && !Array.isArray(v)
        ? { ...base, ...v }
        : v;
  }
  return s as unknown as FakeState;
}

// The in-page stand-in for the native side. Calls and events go through the
// wire encoding, so a value that would not survive the real bridge does not
// survive here either, and every answer is a fresh copy.
export class FakeBackend implements Transport {
  state: FakeState;
  readonly calls: FakeCall[] = [];
  private readonly hub = new Hub();
  private readonly scripts = new Map<string, FakeScript>();
  private nextId = 1;

  constructor(
    private readonly handlers: Handlers,
    init: FakeInit = {},
  ) {
    this.state = mergeState(init.state);
    for (const [m, s] of Object.entries(init.answers ?? {})) this.scripts.set(m, s);
  }

  async call(method: string, args: unknown[]): Promise<unknown> {
    const msg = JSON.parse(encodeCall(this.nextId++, method, args)) as CallMessage;
    this.calls.push({ method: msg.method, args: msg.args });
    // The native side answers later, never within the call.
    await Promise.resolve();
    let answer: AnswerMessage;
    try {
      answer = { id: msg.id, ok: true, result: await this.run(msg.method, msg.args) };
    } catch (err) {
      answer = { id: msg.id, ok: false, error: err instanceof Error ? err.message : String(err) };
    }
    return settle(decodeAnswer(JSON.parse(encodeAnswer(answer))));
  }

  on(event: string, fn: Handler): () => void {
    return this.hub.on(event, fn);
  }

  emit(event: string, payload?: unknown): void {
    const wire = encodeEvent(payload === undefined ? { event } : { event, payload });
    const ev = decodeEvent(JSON.parse(wire));
    // Events reach the page on a later turn, as from the native side.
    setTimeout(() => this.hub.emit(ev.event, ev.payload), 0);
  }

  // Replaces the handler of a method by a fixed answer; null restores it.
  answer(method: string, script: FakeScript | null): void {
    if (script) this.scripts.set(method, script);
    else this.scripts.delete(method);
  }

  callsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  private async run(method: string, args: unknown[]): Promise<unknown> {
    const script = this.scripts.get(method);
    if (script) {
      if ("error" in script) throw new Error(script.error);
      return script.result;
    }
    const handler = this.handlers[method];
    if (handler) return handler(args, this);
    // The same answer the native side gives for a method not built yet.
    if ((METHOD_NAMES as readonly string[]).includes(method)) throw new Error(`nicht verfügbar: ${method}`);
    throw new Error(`unbekannte Methode: ${method}`);
  }
}
