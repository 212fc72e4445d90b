// Every source and start picture goes through here: decoded, scaled down so
// that its longer side is at most 2048 px (never up), and held as PNG.
import type { Size } from "../image/sizes";

export interface LoadedImage {
  name: string;
  // "data:image/png;base64,…"
  url: string;
  w: number;
  h: number;
}

export const MAX_SOURCE_EDGE = 2048;

// A picture without a name, as pasted from the clipboard.
export const UNNAMED = "clipboard.png";

export function scaledSize(w: number, h: number): Size {
  const f = Math.min(1, MAX_SOURCE_EDGE / Math.max(w, h));
  return { w: Math.max(1, Math.round(w * f)), h: Math.max(1, Math.round(h * f)) };
}

export type ImageLoader = (src: Blob | string, name: string) => Promise<LoadedImage>;

function decode(url: string): Promise<HTMLImageElement> {
  return new Promise((ok, fail) => {
    const img = new Image();
    img.onload = () => ok(img);
    img.onerror = () => fail(new Error("not a picture"));
    img.src = url;
  });
}

// Fails when the picture does not decode; the caller names it.
export const loadImage: ImageLoader = async (src, name) => {
  const url = typeof src === "string" ? src : URL.createObjectURL(src);
  try {
    const img = await decode(url);
    if (!img.naturalWidth || !img.naturalHeight) throw new Error("not a picture");
    const size = scaledSize(img.naturalWidth, img.naturalHeight);
    const canvas = document.createElement("canvas");
    canvas.width = size.w;
    canvas.height = size.h;
    const g = canvas.getContext("2d");
    if (!g) throw new Error("no canvas");
    g.drawImage(img, 0, 0, size.w, size.h);
    return { name: name || UNNAMED, url: canvas.toDataURL("image/png"), ...size };
  } finally {
    if (typeof src !== "string") URL.revokeObjectURL(url);
  }
};
