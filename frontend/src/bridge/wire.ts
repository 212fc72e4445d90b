// The wire format between the page and the native side:
//   call   {"id": 7, "method": "ListModels", "args": [...]}
//   answer {"id": 7, "ok": true, "result": ...} | {"id": 7, "ok": false, "error": "text"}
//   event  {"event": "server:log", "payload": {...}}   (no payload member when there is none)

export interface CallMessage {
  id: number;
  method: string;
  args: unknown[];
}

export type AnswerMessage =
  | { id: number; ok: true; result: unknown }
  | { id: number; ok: false; error: string };

export interface EventMessage {
  event: string;
  payload?: unknown;
}

export function encodeCall(id: number, method: string, args: readonly unknown[]): string {
  return JSON.stringify({ id, method, args });
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Answers come from the native side, so their shape is checked rather than
// trusted: a malformed answer becomes a failed call, never a wrong result.
export function decodeAnswer(v: unknown): AnswerMessage {
  if (!isObject(v) || typeof v.id !== "number" || typeof v.ok !== "boolean") {
    throw new Error("ungültige Antwort der Brücke");
  }
  if (v.ok) return { id: v.id, ok: true, result: v.result === undefined ? null : v.result };
  return { id: v.id, ok: false, error: typeof v.error === "string" ? v.error : String(v.error) };
}

export function decodeEvent(v: unknown): EventMessage {
  if (!isObject(v) || typeof v.event !== "string") throw new Error("ungültiges Ereignis der Brücke");
  return "payload" in v ? { event: v.event, payload: v.payload } : { event: v.event };
}

export function encodeAnswer(a: AnswerMessage): string {
  return JSON.stringify(a);
}

export function encodeEvent(e: EventMessage): string {
  return JSON.stringify(e);
}

// The result of an answer, or its error text as a thrown Error.
export function settle(a: AnswerMessage): unknown {
  if (!a.ok) throw new Error(a.error);
  return a.result;
}
