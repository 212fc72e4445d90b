// What the Bild view reads from the running model's catalogue entry.
import type { GenerateRequest, LayoutDraft, ModelInfo } from "../../bridge/types";
import type { LoadedImage } from "../blocks/imageLoader";
import { checkDraft } from "./layout";
import type { Size } from "./sizes";

// The number after an engine argument, NaN when there is none.
export function argNumber(args: readonly string[], flag: string): number {
  const i = args.indexOf(flag);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : NaN;
}

// The model's own steps, when its default arguments set them.
export function modelSteps(m: ModelInfo | null | undefined): number | null {
  const n = argNumber(m?.defaultArgs ?? [], "--steps");
  return n > 0 ? n : null;
}

// A negative prompt only works with a guidance scale above 1 (none set counts
// as 1).
export function takesNegative(m: ModelInfo | null | undefined): boolean {
  const cfg = argNumber(m?.defaultArgs ?? [], "--cfg-scale");
  return cfg > 1;
}

// Names of the models that can change pictures and are at hand.
export function editModelNames(catalog: readonly ModelInfo[]): string[] {
  return catalog.filter((m) => m.edit && (m.enabled || m.downloaded)).map((m) => m.name);
}

export type Mode = "prompt" | "layout" | "edit";

// Layout mode holds only while the model takes layouts.
export function modeInEffect(mode: Mode, m: ModelInfo | null | undefined): Mode {
  return mode === "layout" && !m?.layout ? "prompt" : mode;
}

export interface Inputs {
  mode: Mode;
  prompt: string;
  change: string;
  negative: string;
  showNegative: boolean;
  sources: LoadedImage[];
  draft: LayoutDraft;
  model: ModelInfo | null;
}

export function readyToSend(i: Inputs): boolean {
  switch (i.mode) {
    case "edit":
      return !!i.model?.edit && i.sources.length > 0 && i.change.trim() !== "";
    case "layout":
      return checkDraft(i.draft).length === 0;
    case "prompt":
      return i.prompt.trim() !== "";
  }
}

// The request of one job. Prompts are sent as typed; the draft as a plain copy.
export function imageRequest(i: Inputs, size: Size, steps: number, seed: number, lang: string): GenerateRequest {
  const edit = i.mode === "edit";
  return {
    prompt: edit ? i.change : i.mode === "layout" ? "" : i.prompt,
    steps,
    seed,
    images: edit ? i.sources.map((s) => s.url) : [],
    imageNames: edit ? i.sources.map((s) => s.name) : [],
    width: size.w,
    height: size.h,
    negativePrompt: i.showNegative ? i.negative.trim() : "",
    layout: i.mode === "layout" ? (JSON.parse(JSON.stringify(i.draft)) as LayoutDraft) : null,
    lang,
  };
}

// The saved file's name, for offering the result as a source again.
export function savedName(path: string): string {
  const name = path.split(/[/\\]/).pop();
  return path && name ? name : "image.png";
}
