// The Bild view's state and what changes it. Created once with the view; its
// inputs, pictures, draft and last result live as long as the window.
import { batch, computed, effect, signal, type ReadonlySignal } from "@preact/signals";
import { call, on } from "../../bridge/bridge";
import type { EngineProgress, LayoutDraft, ModelInfo } from "../../bridge/types";
import { refresher } from "../../frame/refresher";
import { lang } from "../../texts/lang";
import { checkSeed, checkSteps, fieldText, IMAGE_MAX_STEPS } from "../blocks/fields";
import { message, revealFile } from "../blocks/calls";
import { loadImage, type ImageLoader, type LoadedImage } from "../blocks/imageLoader";
import { checkDraft, emptyDraft, scaleDraft } from "./layout";
import { editModelNames, imageRequest, modeInEffect, modelSteps, readyToSend, savedName, takesNegative, type Mode } from "./model";
import { fitEdge, offeredEdges, outputSize, type Aspect, type Size } from "./sizes";

export const DEFAULT_PROMPT =
  "A majestic red panda with velvety black fur rests contentedly upon a verdant bamboo stalk, its gaze fixed upon a vibrant clump of ripe bamboo shoots. The watercolor brushstrokes capture the warm glow of the setting sun, casting a warm, earthy hue upon the panda and its surroundings.";

export const MAX_SOURCES = 4;

export interface ImageResult {
  b64: string;
  bytes: number;
  elapsedMs: number;
  // The request's size.
  w: number;
  h: number;
  seed: number;
  savedPath: string;
  usage: string;
  saveError: string;
  last: LoadedImage;
}

export interface ImageStoreDeps {
  runningModel: ReadonlySignal<string>;
  load?: ImageLoader;
}

export function createImageStore({ runningModel, load = loadImage }: ImageStoreDeps) {
  const mode = signal<Mode>("prompt");
  const prompt = signal(DEFAULT_PROMPT);
  const change = signal("");
  const negative = signal("");
  const sources = signal<LoadedImage[]>([]);
  const draft = signal<LayoutDraft>(emptyDraft());
  const edge = signal(1024);
  const aspect = signal<Aspect>("1:1");
  const editAspect = signal<Aspect>("source");
  const steps = signal("8");
  const seed = signal("");

  const running = signal(false);
  const error = signal("");
  // Seconds after which the last job was cancelled, while its note shows.
  const cancelledAfter = signal<number | null>(null);
  const progress = signal<EngineProgress | null>(null);
  const sending = signal<{ size: Size; steps: number } | null>(null);
  const result = signal<ImageResult | null>(null);
  const showResult = signal(false);

  const catalog = signal<ModelInfo[]>([]);
  const model = signal<ModelInfo | null>(null);

  const effMode = computed(() => modeInEffect(mode.value, model.value));
  const aspectInUse = computed(() => (effMode.value === "edit" ? editAspect.value : aspect.value));
  const firstSource = computed<Size | null>(() => sources.value[0] ?? null);
  const offered = computed(() => offeredEdges(aspectInUse.value, model.value?.maxPixels, firstSource.value));
  const edgeInUse = computed(() => fitEdge(edge.value, offered.value));
  const size = computed(() => outputSize(edgeInUse.value, aspectInUse.value, firstSource.value));
  // The layout canvas has the size of the prompt and layout modes.
  const layoutSize = computed(() => outputSize(edgeInUse.value, aspect.value));
  const showNegative = computed(() => takesNegative(model.value));
  const editNames = computed(() => editModelNames(catalog.value));
  const findings = computed(() => checkDraft(draft.value));
  const inputs = () => ({
    mode: effMode.value,
    prompt: prompt.value,
    change: change.value,
    negative: negative.value,
    showNegative: showNegative.value,
    sources: sources.value,
    draft: draft.value,
    model: model.value,
  });
  const ready = computed(() => readyToSend(inputs()));

  // Answers apply to the model that was running when they were asked for. The
  // model's own steps fill the field once per model, not at every reload.
  let stepsOf = "";
  const readModels = refresher(
    async () => {
      const id = runningModel.peek();
      return { id, list: await call("ListModels") };
    },
    ({ id, list }) => {
      catalog.value = list;
      if (id !== runningModel.peek()) return;
      const m = list.find((x) => x.id === id) ?? null;
      model.value = m;
      const own = modelSteps(m);
      if (m && m.id !== stepsOf) {
        stepsOf = m.id;
        if (own !== null) steps.value = String(own);
      }
    },
  );

  async function send(): Promise<void> {
    const n = checkSteps(steps.peek(), IMAGE_MAX_STEPS);
    const s = checkSeed(seed.peek());
    const req = imageRequest(inputs(), size.peek(), n, s, lang.peek());
    batch(() => {
      steps.value = fieldText(n);
      seed.value = fieldText(s);
      error.value = "";
      cancelledAfter.value = null;
      progress.value = null;
      showResult.value = false;
      sending.value = { size: size.peek(), steps: n };
      running.value = true;
    });
    try {
      const r = await call("GenerateImage", req);
      if (r.cancelled) {
        cancelledAfter.value = Math.round(r.elapsedMs / 1000);
      } else {
        const url = `data:image/png;base64,${r.b64}`;
        batch(() => {
          result.value = {
            b64: r.b64,
            bytes: r.bytes,
            elapsedMs: r.elapsedMs,
            w: req.width,
            h: req.height,
            seed: r.seed,
            savedPath: r.savedPath ?? "",
            usage: r.usage ?? "",
            saveError: r.saveError ?? "",
            last: { name: savedName(r.savedPath ?? ""), url, w: req.width, h: req.height },
          };
          showResult.value = true;
        });
      }
    } catch (err) {
      error.value = message(err);
    } finally {
      batch(() => {
        running.value = false;
        progress.value = null;
        sending.value = null;
      });
    }
  }

  function cancel(): void {
    call("CancelGenerate").catch(() => {});
  }

  const reveal = () => revealFile(result.peek()?.savedPath, error);

  // "Change this picture": the last result becomes the only source.
  async function editLast(): Promise<void> {
    const last = result.peek()?.last;
    if (!last) return;
    try {
      const img = await load(last.url, last.name);
      batch(() => {
        sources.value = [img];
        change.value = "";
        editAspect.value = "source";
        mode.value = "edit";
      });
    } catch (err) {
      error.value = message(err);
    }
  }

  function keepSeed(): void {
    const s = result.peek()?.seed;
    if (s) seed.value = String(s);
  }

  // Runs while the view lives; returns what ends it.
  function start(): () => void {
    let lastLayout = layoutSize.peek();
    const stops = [
      effect(() => {
        const id = runningModel.value;
        if (!id) {
          model.value = null;
          return;
        }
        void readModels();
      }),
      // A choice that is no longer offered moves to the largest offered edge.
      effect(() => {
        if (edge.value !== edgeInUse.value) edge.value = edgeInUse.value;
      }),
      effect(() => {
        const next = layoutSize.value;
        const from = lastLayout;
        lastLayout = next;
        draft.value = scaleDraft(draft.peek(), from, next);
      }),
      on("engine:progress", (p) => {
        if (running.peek()) progress.value = p;
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }

  return {
    mode, prompt, change, negative, sources, draft, edge, aspect, editAspect, steps, seed,
    running, error, cancelledAfter, progress, sending, result, showResult, catalog, model,
    effMode, aspectInUse, offered, edgeInUse, size, layoutSize, showNegative, editNames, findings, ready,
    send, cancel, reveal, editLast, keepSeed, readModels, start,
  };
}

export type ImageStore = ReturnType<typeof createImageStore>;
