// The fake engine's pictures: a calm scene in the requested size, coloured by
// the seed, with the boxes of a layout drawn in and the first source picture
// of an edit shown through it. Where no canvas exists (component tests) a
// small fixed PNG stands in.
import type { GenerateRequest } from "../types";

// 8 x 8, one dark blue.
const TINY_PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGOQ1U7BihiGlgQAu/grAUHhR0MAAAAASUVORK5CYII=";

const LABEL_COLOURS: Record<string, string> = { text: "#e2a33a", object: "#38bdf8", character: "#2e9d5b" };

// Sky from top to bottom, sun, far and near hills.
const PALETTES = [
  ["#1d2b64", "#c86b85", "#f8cdda", "#fff1d6", "#5b4a7a", "#2e2447"],
  ["#0f3443", "#34e89e", "#d4f8e8", "#fffbe6", "#1f5f5b", "#123a3a"],
  ["#2c3e50", "#fd746c", "#ffd3a5", "#fff3e0", "#6b3e4f", "#3a2233"],
  ["#141e30", "#4c6fa8", "#a7c7e7", "#f4f9ff", "#30466b", "#1b2940"],
];

function decode(url: string): Promise<HTMLImageElement | null> {
  return new Promise((ok) => {
    const img = new Image();
    img.onload = () => ok(img);
    img.onerror = () => ok(null);
    img.src = url;
  });
}

function scene(g: CanvasRenderingContext2D, w: number, h: number, seed: number): void {
  const [top, mid, low, sun, far, near] = PALETTES[seed % PALETTES.length];
  const sky = g.createLinearGradient(0, 0, 0, h);
  sky.addColorStop(0, top);
  sky.addColorStop(0.55, mid);
  sky.addColorStop(0.8, low);
  g.fillStyle = sky;
  g.fillRect(0, 0, w, h);
  g.fillStyle = sun;
  g.beginPath();
  g.arc(w * (0.3 + (seed % 5) * 0.1), h * 0.55, Math.min(w, h) * 0.11, 0, Math.PI * 2);
  g.fill();
  for (const [depth, colour] of [
    [0.62, far],
    [0.76, near],
  ] as const) {
    g.fillStyle = colour;
    g.beginPath();
    g.moveTo(0, h);
    for (let x = 0; x <= 8; x++) g.lineTo((w * x) / 8, h * depth + Math.sin(x * 1.7 + seed + depth * 9) * h * 0.06);
    g.lineTo(w, h);
    g.fill();
  }
}

function layoutBoxes(g: CanvasRenderingContext2D, req: GenerateRequest): void {
  for (const it of req.layout?.items ?? []) {
    const [x0, y0, x1, y1] = it.bbox;
    g.strokeStyle = LABEL_COLOURS[it.label] ?? "#fff";
    g.lineWidth = Math.max(2, req.width / 300);
    g.strokeRect(x0, y0, x1 - x0, y1 - y0);
    if (it.label === "text" && it.text) {
      g.fillStyle = "#f8f5ee";
      g.font = `700 ${Math.max(12, (y1 - y0) * 0.55)}px sans-serif`;
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.fillText(it.text, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0);
    }
  }
}

// Base64 PNG without the data-address prefix, as the engine answers.
export async function fakePicture(req: GenerateRequest, seed: number): Promise<string> {
  const canvas = typeof document !== "undefined" ? document.createElement("canvas") : null;
  const g = canvas?.getContext?.("2d");
  if (!canvas || !g) return TINY_PNG;
  const w = req.width > 0 ? req.width : 1024;
  const h = req.height > 0 ? req.height : 1024;
  canvas.width = w;
  canvas.height = h;
  scene(g, w, h, seed);
  const source = req.images[0] ? await decode(req.images[0]) : null;
  if (source) {
    g.globalAlpha = 0.75;
    g.drawImage(source, 0, 0, w, h);
    g.globalAlpha = 1;
  }
  layoutBoxes(g, req);
  return canvas.toDataURL("image/png").slice("data:image/png;base64,".length);
}
