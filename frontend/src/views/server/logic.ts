import type { EngineStatus } from "../../bridge/types";
import type { TextKey } from "../../texts/table";

// The keep-alive choices offered, in this order; "-1" keeps the model loaded.
export const KEEP_ALIVE_CHOICES = ["1m", "5m", "15m", "30m", "1h", "-1"] as const;

export const SAVE_REQUEST_CHOICES: readonly { value: string; key: TextKey }[] = [
  { value: "off", key: "server.saveOff" },
  { value: "prompt", key: "server.savePrompt" },
  { value: "image", key: "server.saveImage" },
];

// How a keep-alive duration reads after "nach": "5m" -> "5 min", "1h" -> "1 h",
// "1h30m" -> "1 h 30 min", a bare number of seconds -> "90 s". Null means
// never (a negative value); a text of another shape is shown as it stands.
export function keepAliveSpan(value: string): string | null {
  const v = value.trim();
  if (/^-/.test(v)) return null;
  if (/^\d+(\.\d+)?$/.test(v)) return `${v} s`;
  const parts = v.match(/\d+(\.\d+)?(h|ms|m|s)/g);
  if (!parts || parts.join("") !== v) return v;
  return parts.map((p) => p.replace(/(h|ms|m|s)$/, (u) => ` ${u === "m" ? "min" : u}`)).join(" ");
}

export type LogTone = "lifecycle" | "error" | "warn" | "plain";

const ERROR_LINE =
  /\[error\s*\]|\berrors?\b|fehlgeschlagen|failed|fatal|panic|refused|verweigert|konnte nicht|laesst sich nicht|did not become ready|exit status/i;
const WARN_LINE = /\[warn\s*\]|\bwarn(ing)?\b|warnung|achtung|nicht vollstaendig/i;

// The colour of a live-log entry; the first rule that matches wins.
export function logTone(channel: string, line: string): LogTone {
  if (channel === "lifecycle") return "lifecycle";
  if (ERROR_LINE.test(line)) return "error";
  if (WARN_LINE.test(line)) return "warn";
  return "plain";
}

// Terminal colour and cursor sequences that engine programs write; they would
// show as garbage in the page.
const ANSI = /\u001b\[[0-9;?]*[A-Za-z]/g;

export function stripAnsi(line: string): string {
  return line.replace(ANSI, "");
}

// The wait before the idle unload: "4:05 min" from one minute on, else "45 s".
export function unloadSpan(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const m = Math.floor(s / 60);
  if (m > 0) return `${m}:${String(s % 60).padStart(2, "0")} min`;
  return `${s} s`;
}

export type Tone = "green" | "amber" | "grey";

export interface EngineLine {
  tone: Tone;
  key: TextKey;
  arg?: string;
  // Whether "Jetzt entladen" is offered.
  canUnload: boolean;
}

export function engineLine(e: EngineStatus): EngineLine {
  switch (e.state) {
    case "loaded":
      if (e.active > 0) return { tone: "green", key: "engine.busy", canUnload: false };
      if (e.unload_in >= 0) return { tone: "green", key: "engine.loadedUntil", arg: unloadSpan(e.unload_in), canUnload: true };
      return { tone: "green", key: "engine.loadedKeep", canUnload: true };
    case "unloaded":
      return { tone: "grey", key: "engine.unloaded", canUnload: false };
    case "loading":
      return { tone: "amber", key: "engine.loading", canUnload: false };
    default:
      return { tone: "amber", key: "engine.unloading", canUnload: false };
  }
}

// The label of a client address row: the two fixed labels have texts, an
// interface name is shown as it is.
export function clientLabelKey(label: string): TextKey | null {
  if (label === "hostname") return "server.urlHost";
  if (label === "localhost") return "server.urlLocal";
  return null;
}

// Bytes as lower-case hexadecimal, two digits each.
export function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// A port typed by the user: a whole number from 1 to 65535, or null. With
// `emptyIsZero` an empty field is 0 (the server's default port).
export function parsePort(text: string, emptyIsZero = false): number | null {
  const v = text.trim();
  if (v === "") return emptyIsZero ? 0 : null;
  if (!/^\d+$/.test(v)) return null;
  const n = Number(v);
  return n >= 1 && n <= 65535 ? n : null;
}
