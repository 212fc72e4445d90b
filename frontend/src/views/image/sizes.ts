// Output sizes of the Bild view: a short edge and an aspect give width and
// height; large edges are offered only within the running model's pixel limit.

export interface Size {
  w: number;
  h: number;
}

export type Aspect = "source" | "1:1" | "4:3" | "3:4" | "16:9" | "9:16";

// The aspects of the selector; "source" is offered in edit mode only.
export const ASPECTS: readonly Aspect[] = ["1:1", "4:3", "3:4", "16:9", "9:16"];

export const EDGES = [512, 768, 1024, 1440, 2048] as const;
export type Edge = (typeof EDGES)[number];

// Edges up to this one are always offered; larger ones need the model's limit.
const ALWAYS_UP_TO = 1024;

export function r64(x: number): number {
  return Math.max(64, Math.round(x / 64) * 64);
}

// The longer side follows the source picture's ratio (at most 3:1) on a grid of
// 32; without a source the picture is square.
function fromSource(b: number, source: Size | null | undefined): Size {
  if (!source || source.w <= 0 || source.h <= 0) return { w: b, h: b };
  const ratio = Math.min(3, Math.max(source.w, source.h) / Math.min(source.w, source.h));
  const long = Math.round((b * ratio) / 32) * 32;
  return source.w >= source.h ? { w: long, h: b } : { w: b, h: long };
}

export function outputSize(b: number, aspect: Aspect, source?: Size | null): Size {
  switch (aspect) {
    case "1:1":
      return { w: b, h: b };
    case "4:3":
      return { w: r64((b * 4) / 3), h: b };
    case "3:4":
      return { w: b, h: r64((b * 4) / 3) };
    case "16:9":
      return { w: r64((b * 16) / 9), h: b };
    case "9:16":
      return { w: b, h: r64((b * 16) / 9) };
    case "source":
      return fromSource(b, source);
  }
}

// A missing or zero limit offers none of the large edges.
export function offeredEdges(aspect: Aspect, maxPixels: number | null | undefined, source?: Size | null): Edge[] {
  const limit = maxPixels ?? 0;
  return EDGES.filter((e) => {
    if (e <= ALWAYS_UP_TO) return true;
    const s = outputSize(e, aspect, source);
    return limit > 0 && s.w * s.h <= limit;
  });
}

// The chosen edge, or the largest offered one when it is no longer offered.
export function fitEdge(chosen: number, offered: readonly number[]): number {
  return offered.includes(chosen) ? chosen : Math.max(...offered);
}

// How many times the pixels of 1024 x 1024 a large picture has; null at 1024
// and below, where no note is shown.
export function bigFactor(edge: number, size: Size): number | null {
  return edge > ALWAYS_UP_TO ? (size.w * size.h) / 1048576 : null;
}
