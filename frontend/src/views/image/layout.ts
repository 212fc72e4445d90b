// The geometry and the check of the layout editor, free of the DOM. Boxes are
// x0, y0, x1, y1 in pixels of the output picture.
import type { LayoutDraft, LayoutItem } from "../../bridge/types";
import type { TextKey } from "../../texts/table";
import type { Size } from "./sizes";

export type Box = LayoutItem["bbox"];
export type Label = LayoutItem["label"];
export const LABELS: readonly Label[] = ["text", "object", "character"];

// Boxes are never smaller than this, drawn or resized.
export const MIN_BOX = 16;

// Share of the window height that the canvas may take.
export const CANVAS_HEIGHT_SHARE = 0.45;

export function emptyDraft(): LayoutDraft {
  return { summary: { caption: "" }, items: [] };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Displayed width of the canvas: the available width, but no taller than its
// share of the window.
export function canvasWidth(available: number, windowHeight: number, out: Size): number {
  return Math.max(0, Math.min(available, (CANVAS_HEIGHT_SHARE * windowHeight * out.w) / out.h));
}

// A pointer position on the displayed canvas in output pixels.
export function toPixel(pointer: number, start: number, displayed: number, out: number): number {
  if (displayed <= 0) return 0;
  return clamp(Math.round(((pointer - start) / displayed) * out), 0, out);
}

export function spanBox(ax: number, ay: number, bx: number, by: number): Box {
  return [Math.min(ax, bx), Math.min(ay, by), Math.max(ax, bx), Math.max(ay, by)];
}

export function tooSmall(b: Box): boolean {
  return b[2] - b[0] < MIN_BOX || b[3] - b[1] < MIN_BOX;
}

// Shifts a box, kept whole inside the canvas.
export function moveBox(b: Box, dx: number, dy: number, out: Size): Box {
  const w = b[2] - b[0];
  const h = b[3] - b[1];
  const x = clamp(b[0] + dx, 0, Math.max(0, out.w - w));
  const y = clamp(b[1] + dy, 0, Math.max(0, out.h - h));
  return [x, y, x + w, y + h];
}

// The bottom-right corner follows the pointer, at least MIN_BOX beyond the
// top-left corner. Near the right or bottom edge the minimum would reach past
// the canvas; there the top-left corner gives way instead.
function resizeSide(lo: number, to: number, extent: number): [number, number] {
  const hi = clamp(to, lo + MIN_BOX, extent);
  return [Math.max(0, Math.min(lo, hi - MIN_BOX)), hi];
}

export function resizeBox(b: Box, px: number, py: number, out: Size): Box {
  const [x0, x1] = resizeSide(b[0], px, out.w);
  const [y0, y1] = resizeSide(b[1], py, out.h);
  return [x0, y0, x1, y1];
}

// Every box follows a change of the output size, in whole pixels.
export function scaleDraft(d: LayoutDraft, from: Size, to: Size): LayoutDraft {
  if (from.w === to.w && from.h === to.h) return d;
  const sx = to.w / from.w;
  const sy = to.h / from.h;
  return {
    ...d,
    items: d.items.map((it) => ({
      ...it,
      bbox: [
        Math.round(it.bbox[0] * sx),
        Math.round(it.bbox[1] * sy),
        Math.round(it.bbox[2] * sx),
        Math.round(it.bbox[3] * sy),
      ],
    })),
  };
}

function fractionBox(out: Size, x0: number, y0: number, x1: number, y1: number): Box {
  return [Math.round(x0 * out.w), Math.round(y0 * out.h), Math.round(x1 * out.w), Math.round(y1 * out.h)];
}

export function exampleDraft(out: Size): LayoutDraft {
  return {
    summary: {
      caption:
        "A minimalist travel poster with a cream background, a blue mountain illustration and a bold title at the top.",
      meta: ["poster"],
    },
    items: [
      {
        label: "text",
        caption: "Large dark-blue uppercase title centered at the top.",
        text: "EXPLORE",
        bbox: fractionBox(out, 0.125, 0.0625, 0.875, 0.22),
      },
      {
        label: "object",
        caption: "A flat blue mountain illustration in the lower center.",
        bbox: fractionBox(out, 0.19, 0.31, 0.81, 0.84),
      },
      {
        label: "text",
        caption: "Small grey subtitle at the bottom.",
        text: "Alpen 2026",
        bbox: fractionBox(out, 0.34, 0.9, 0.66, 0.97),
      },
    ],
  };
}

export interface Finding {
  key: TextKey;
  // The item's number, from 1.
  n?: number;
}

const blank = (s: string | undefined) => !s || s.trim() === "";

// What keeps a draft from being sent, in the order the user should fix it.
export function checkDraft(d: LayoutDraft): Finding[] {
  const out: Finding[] = [];
  if (blank(d.summary.caption)) out.push({ key: "layout.err.scene" });
  if (d.items.length === 0) out.push({ key: "layout.err.items" });
  d.items.forEach((it, i) => {
    if (blank(it.caption)) out.push({ key: "layout.err.caption", n: i + 1 });
    if (it.label === "text" && blank(it.text)) out.push({ key: "layout.err.text", n: i + 1 });
  });
  return out;
}

// What a box shows: its number and the lettering of a text item, else its
// caption.
export function boxTag(it: LayoutItem, index: number): string {
  const what = it.label === "text" ? (it.text ?? "") : it.caption;
  return `${index + 1} · ${what}`;
}

// A label change keeps the lettering only on text items; the example's object
// item has none at all.
export function relabel(it: LayoutItem, label: Label): LayoutItem {
  if (label === "text") return { ...it, label, text: it.text ?? "" };
  return "text" in it ? { ...it, label, text: "" } : { ...it, label };
}
