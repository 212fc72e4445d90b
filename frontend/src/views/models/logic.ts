import type { License, ModelInfo, Tuning } from "../../bridge/types";
import { lookup, type Lang } from "../../texts/lookup";
import { formatNumber } from "../../texts/numbers";
import { texts, type TextKey } from "../../texts/table";

export const GB = 1_000_000_000;
export const GIB = 1_073_741_824;

// Bytes in (decimal) GB with exactly one decimal: the download flow's texts.
export function gb(lang: Lang, bytes: number): string {
  return formatNumber(lang, bytes / GB, { min: 1 });
}

// Bytes in GiB with exactly one decimal: the first-model panel's texts.
export function gib(lang: Lang, bytes: number): string {
  return formatNumber(lang, bytes / GIB, { min: 1 });
}

// The catalogue's size of a model, as the Größe column shows it: one decimal,
// always with a decimal point.
export function catalogueSize(sizeGB: number): string {
  return `${formatNumber("en", sizeGB, { min: 1 })} GB`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Bytes of a transfer in the largest binary unit below 1024 of it: one decimal
// below 10 (except for bytes), none above.
export function byteSize(lang: Lang, bytes: number | undefined): string {
  if (!bytes || bytes <= 0 || !Number.isFinite(bytes)) return "0";
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const decimals = v < 10 && u > 0 ? 1 : 0;
  return `${formatNumber(lang, v, { min: decimals })} ${UNITS[u]}`;
}

// Whole percent of done in total, at most 100; 0 without a total.
export function percent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

// A number from the catalogue's arguments in the page language: at most two
// decimals, at least one when the text has a point ("1.0" stays a decimal).
function numberForm(lang: Lang, value: string): string {
  const n = Number(value);
  if (value.trim() === "" || !Number.isFinite(n)) return value;
  return formatNumber(lang, n, { min: value.includes(".") ? 1 : 0, max: 2 });
}

type ArgRule =
  | { kind: "value"; key: TextKey; number?: boolean }
  | { kind: "flag"; key: TextKey }
  | { kind: "flash" }
  | { kind: "size"; side: "w" | "h" }
  | { kind: "cache" }
  | { kind: "skip"; takesValue: boolean };

const ARG_RULES: Record<string, ArgRule> = {
  "--steps": { kind: "value", key: "args.steps" },
  "--cfg-scale": { kind: "value", key: "args.cfg", number: true },
  "--sampling-method": { kind: "value", key: "args.sampler" },
  "--scheduler": { kind: "value", key: "args.scheduler" },
  "--eta": { kind: "value", key: "args.eta", number: true },
  "--flow-shift": { kind: "value", key: "args.flowShift", number: true },
  "-W": { kind: "size", side: "w" },
  "--width": { kind: "size", side: "w" },
  "-H": { kind: "size", side: "h" },
  "--height": { kind: "size", side: "h" },
  "--cache-mode": { kind: "cache" },
  "--diffusion-fa": { kind: "flash" },
  "--fa": { kind: "flash" },
  "--vae-on-cpu": { kind: "flag", key: "args.vaeOnCpu" },
  "--clip-on-cpu": { kind: "flag", key: "args.clipOnCpu" },
  "--vae-tiling": { kind: "flag", key: "args.vaeTiling" },
  "--sigmas": { kind: "skip", takesValue: true },
  "--temporal-tiling": { kind: "skip", takesValue: false },
};

// Short labels for a model's default engine arguments, read left to right.
export function argLabels(args: readonly string[], lang: Lang): string[] {
  const tr = (key: TextKey, ...a: string[]) => lookup(texts, lang, key, a);
  const out: string[] = [];
  const size: { w?: string; h?: string } = {};
  let flash = false;
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const rule = Object.prototype.hasOwnProperty.call(ARG_RULES, a) ? ARG_RULES[a] : undefined;
    // Every rule but flags without a value takes the next entry.
    const value = () => args[++i] ?? "?";
    switch (rule?.kind) {
      case undefined: {
        const next = args[i + 1];
        if (next !== undefined && !next.startsWith("-")) out.push(`${a} ${value()}`);
        else out.push(a);
        break;
      }
      case "value":
        out.push(tr(rule.key, rule.number ? numberForm(lang, value()) : value()));
        break;
      case "flag":
        out.push(tr(rule.key));
        break;
      case "flash":
        if (!flash) out.push("Flash-Attention");
        flash = true;
        break;
      case "size":
        size[rule.side] = value();
        break;
      case "cache": {
        const v = value();
        out.push(v === "easycache" ? "EasyCache" : tr("args.cache", v));
        break;
      }
      case "skip":
        if (rule.takesValue) value();
        break;
    }
  }
  if (size.w !== undefined || size.h !== undefined) out.push(`${size.w ?? "?"} × ${size.h ?? "?"}`);
  return out;
}

// The licence text in the page language, else in English, else any text the
// licence has; empty when it has none.
export function licenceText(l: License, lang: Lang): string {
  const texts = l.text ?? {};
  const pick = texts[lang] || texts.en || Object.values(texts).find((v) => typeof v === "string" && v !== "");
  return typeof pick === "string" ? pick : "";
}

const HF_SITE = /^https?:\/\/(www\.)?huggingface\.co\//;

// How a repository address is named in the access dialog.
export function repoLabel(address: string): string {
  return address.replace(HF_SITE, "");
}

// The name without a trailing part in brackets: "Z-Image Turbo (Q4_K)" -> "Z-Image Turbo".
export function shortName(name: string): string {
  return name.replace(/\s*\([^()]*\)\s*$/, "");
}

// Minutes a download of this size takes at 50 Mbit/s, rounded to a multiple of
// five, at least five; 0 without anything missing.
export function downloadMinutes(missingBytes: number | undefined): number {
  if (!missingBytes || missingBytes <= 0) return 0;
  return Math.max(5, Math.round(missingBytes / 6_250_000 / 60 / 5) * 5);
}

export interface SpeedState {
  // Smoothed bytes per second; 0 while unknown.
  speed: number;
  // The last sample: when (ms) and how many bytes were done.
  sample: { at: number; bytes: number } | null;
}

export const NO_SPEED: SpeedState = { speed: 0, sample: null };

// Takes a new byte count into the smoothed speed. The first sample only starts
// the clock; later ones count once a second has passed.
export function sampleSpeed(s: SpeedState, at: number, bytes: number): SpeedState {
  if (!s.sample) return { speed: s.speed, sample: { at, bytes } };
  const elapsed = (at - s.sample.at) / 1000;
  if (elapsed < 1) return s;
  const rate = (bytes - s.sample.bytes) / elapsed;
  if (rate < 0) return s;
  return { speed: s.speed > 0 ? s.speed * 0.7 + rate * 0.3 : rate, sample: { at, bytes } };
}

// Minutes left at the given speed, rounded up; 0 when unknown.
export function minutesLeft(done: number, total: number, speed: number): number {
  if (!(speed > 0) || !(total > done)) return 0;
  return Math.ceil((total - done) / speed / 60);
}

// The model the first-model panel offers.
export function firstModelOf(models: readonly ModelInfo[]): ModelInfo | undefined {
  return models.find((m) => m.id === "z-image-turbo") ?? models.find((m) => m.enabled);
}

export const TUNING_KEYS = ["vae", "text_encoder", "vae_tiling", "offload"] as const;
export type TuningKey = (typeof TUNING_KEYS)[number];

export function isTuned(t: Tuning | null | undefined): boolean {
  return !!t && TUNING_KEYS.some((k) => !!t[k]);
}

// The last progress of a model's download as the Modelle view keeps it.
export interface HeldProgress {
  file: string;
  downloaded: number;
  total: number;
  waiting: boolean;
}

export type ModelStatus =
  | { kind: "waiting"; file: string }
  | { kind: "downloading"; file: string; downloaded: number; total: number }
  | { kind: "downloaded" }
  | { kind: "partial"; have: number; of: number }
  | { kind: "missing" };

export function modelStatus(m: ModelInfo, p: HeldProgress | undefined): ModelStatus {
  if (p?.waiting) return { kind: "waiting", file: p.file };
  if (p) return { kind: "downloading", file: p.file, downloaded: p.downloaded, total: p.total };
  if (m.downloading) return { kind: "downloading", file: "", downloaded: m.downloadedBytes, total: m.totalBytes };
  if (m.downloaded) return { kind: "downloaded" };
  if (m.haveFiles.length > 0) return { kind: "partial", have: m.haveFiles.length, of: m.files.length };
  return { kind: "missing" };
}

// The message of a failed download in the Modelle view; German in both
// languages, as the native side's own messages are.
export function downloadFailure(id: string, error: string): string {
  return `Download ${id} fehlgeschlagen: ${error}`;
}
