// The Video view's sizes, lengths, stages and times, free of the DOM.
import type { ModelInfo, VideoSpec } from "../../bridge/types";
import type { TextKey } from "../../texts/table";
import type { Size } from "../image/sizes";

export type VideoPreset = "full" | "draft" | "small";
export const PRESETS: readonly VideoPreset[] = ["full", "draft", "small"];

// Pixel areas: 1280 x 704, 832 x 480, 512 x 512.
const AREA: Record<VideoPreset, number> = { full: 901120, draft: 399360, small: 262144 };

export type VideoAspect = "16:9" | "9:16" | "1:1";
export const VIDEO_ASPECTS: readonly VideoAspect[] = ["16:9", "9:16", "1:1"];
const RATIO: Record<VideoAspect, number> = { "16:9": 16 / 9, "9:16": 9 / 16, "1:1": 1 };

const grid32 = (x: number) => Math.max(64, Math.round(x / 32) * 32);

// A start picture sets the ratio (within 1:3 and 3:1); the area comes from the
// preset.
export function videoSize(preset: VideoPreset, aspect: VideoAspect, start?: Size | null): Size {
  const raw = start && start.w > 0 && start.h > 0 ? start.w / start.h : RATIO[aspect];
  const ratio = Math.min(3, Math.max(1 / 3, raw));
  const a = AREA[preset];
  return { w: grid32(Math.sqrt(a * ratio)), h: grid32(Math.sqrt(a / ratio)) };
}

export const DEFAULT_SPEC: VideoSpec = { fps: 24, max_seconds: 5 };

// The running model's spec when it makes videos, else the first video model's,
// else the defaults.
export function videoSpec(catalog: readonly ModelInfo[], running: string): VideoSpec {
  const own = catalog.find((m) => m.id === running)?.video;
  return own ?? catalog.find((m) => m.video)?.video ?? DEFAULT_SPEC;
}

// A model that allows less than a second still offers one.
export function maxSeconds(spec: VideoSpec): number {
  return Math.max(1, Math.floor(spec.max_seconds));
}

export function lengths(spec: VideoSpec): { seconds: number; frames: number }[] {
  return Array.from({ length: maxSeconds(spec) }, (_, i) => ({ seconds: i + 1, frames: (i + 1) * spec.fps + 1 }));
}

export const LONG_SECONDS = 5;

export function stageKey(stage: string | undefined): TextKey {
  switch (stage) {
    case "queued":
      return "vid.s.queued";
    case "loading":
      return "gen.progLoading";
    case "sampling":
      return "vid.s.sampling";
    case "vae_decode":
      return "vid.s.decode";
    case "audio_decode":
      return "vid.s.audio";
    case "encoding":
      return "vid.s.encode";
    default:
      return "vid.s.prepare";
  }
}

// 42 s, or 2:05 min from a minute on.
export function timeText(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")} min`;
}

export function barPercent(done: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
}
