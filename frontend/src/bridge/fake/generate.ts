// The image methods, answering as the native side and its server do: the
// checks and their messages, progress lines of the engine while it works, the
// cancelled result, the saved path and the usage peak.
import { modelSteps } from "../../views/image/model";
import type { GenerateRequest, GenerateResult, LayoutDraft, ModelInfo } from "../types";
import type { FakeBackend, Handlers } from "./backend";
import { begin, cancelSlot, end, NOT_RUNNING, onEngine, pause, randomSeed, savedPath, usageText } from "./engine";
import { quote } from "./frame";
import { fakePicture } from "./pictures";

const refused = (msg: string) => new Error(`server status 400: ${msg}`);

const LOAD_LINES = 4;

// The layout checks of the server, for the parts the page decides.
function checkLayout(d: LayoutDraft, w: number, h: number): void {
  if (w % 16 || h % 16) throw refused(`layout: Bildgroesse ${w}x${h} muss aus positiven Vielfachen von 16 bestehen`);
  if (!d.summary?.caption?.trim()) throw refused("layout: summary.caption darf nicht leer sein");
  if (!d.items?.length) throw refused("layout: items darf nicht leer sein");
  d.items.forEach((it, i) => {
    const at = `items[${i}]`;
    if (!it.caption.trim()) throw refused(`layout: ${at}.caption darf nicht leer sein`);
    if (it.label === "text" && !it.text?.trim()) throw refused(`layout: ${at} ist ein Text-Element und braucht text`);
    const [x0, y0, x1, y1] = it.bbox;
    if (!(x0 < x1 && y0 < y1)) throw refused(`layout: ${at}.bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])`);
    if (x0 < 0 || y0 < 0 || x1 > w || y1 > h) throw refused(`layout: ${at}.bbox liegt ausserhalb des Bildes ${w}x${h}`);
  });
}

function serverChecks(req: GenerateRequest, m: ModelInfo | undefined, w: number, h: number): void {
  if (m?.video) throw refused(`${m.name} erzeugt Videos, keine Bilder -- im Server-Tab ein Bildmodell starten`);
  if (req.images.length) {
    if (!m?.edit) throw refused(`Modell ${quote(m?.id ?? "")} kann keine Bilder aendern -- dafuer z. B. Ideogram 4.6 starten`);
    if (req.layout) throw refused("images und layout schliessen sich aus");
    if (!req.prompt.trim()) throw refused("prompt fehlt -- er beschreibt, was am Bild geaendert werden soll");
  }
  if (w < 64 || h < 64 || w > 8192 || h > 8192) {
    throw refused(`size ${quote(`${w}x${h}`)} ist ungueltig -- erwartet wird BREITExHOEHE in Pixeln (64 bis 8192), z. B. 1024x1024, oder auto`);
  }
  if (req.layout) {
    if (!m?.layout) throw refused(`Modell ${quote(m?.id ?? "")} versteht keine Layouts -- dafuer MOSS-Image starten`);
    if (req.prompt.trim()) throw refused("prompt und layout schliessen sich aus -- die Szene gehoert in layout.summary.caption");
    checkLayout(req.layout, w, h);
  }
}

// The engine's progress lines of one job: the weights first when the engine
// is cold, then one line per sampling step.
async function engineLines(f: FakeBackend, steps: number): Promise<void> {
  const g = f.state.gen;
  if (g.coldEngine) {
    g.coldEngine = false;
    for (let i = 1; i <= LOAD_LINES; i++) {
      await pause(g.stepMs);
      f.emit("engine:progress", { kind: "loading", step: i, steps: LOAD_LINES, speed: "812.4MB/s" });
    }
  }
  for (let i = 1; i <= steps; i++) {
    await pause(g.stepMs);
    f.emit("engine:progress", { kind: "sampling", step: i, steps, speed: "1.42it/s" });
  }
}

async function generateImage(req: GenerateRequest, f: FakeBackend): Promise<GenerateResult> {
  const st = f.state;
  if (!st.status.ready) {
    if (!st.status.running) throw new Error(NOT_RUNNING);
    throw new Error(`POST http://127.0.0.1:${st.status.port || 18081}/v1/images/generations: connection refused`);
  }
  if (!req.prompt && !req.layout) throw new Error("Prompt darf nicht leer sein");
  const w = req.width > 0 ? req.width : 1024;
  const h = req.height > 0 ? req.height : 1024;
  const model = st.models.find((m) => m.id === st.status.modelId);
  const slot = begin(f, "image");
  const started = Date.now();
  try {
    serverChecks(req, model, w, h);
    const steps = req.steps > 0 ? req.steps : (modelSteps(model) ?? st.gen.defaultSteps);
    const done = onEngine(f, () => engineLines(f, steps)).then(() => "done" as const);
    if ((await Promise.race([done, slot.cancelled])) === "cancelled") {
      return { b64: "", elapsedMs: Date.now() - started, bytes: 0, cancelled: true, seed: 0, savedPath: "", usage: "" };
    }
    const seed = req.seed > 0 ? req.seed : randomSeed();
    const b64 = await fakePicture({ ...req, width: w, height: h }, seed);
    const res: GenerateResult = {
      b64,
      elapsedMs: Date.now() - started,
      bytes: b64.length,
      cancelled: false,
      seed,
      savedPath: st.gen.saveError ? "" : savedPath(f, st.status.modelId, seed, "png"),
      usage: usageText(req.lang),
    };
    if (st.gen.saveError) res.saveError = st.gen.saveError;
    return res;
  } finally {
    end(f, "image", slot);
  }
}

export const generateHandlers: Handlers = {
  GenerateImage: ([req], f) => generateImage(req as GenerateRequest, f),
  CancelGenerate: (_, f) => {
    cancelSlot(f, "image");
    return null;
  },
  RevealFile: ([path], f) => {
    if (!path) throw new Error("kein Pfad angegeben");
    f.state.opened.push(`reveal:${path}`);
    return null;
  },
  PhotosAvailable: (_, f) => f.state.gen.photos,
  PickPhotos: ([limit], f) => {
    if (!f.state.gen.photos) throw new Error("photos: not supported on this platform");
    const picked = f.state.gen.photoFiles.slice(0, Math.max(0, Number(limit)));
    return picked.length ? picked : null;
  },
};
