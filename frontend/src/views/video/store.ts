// The Video view's state and what changes it. Created once with the view.
import { batch, computed, effect, signal, type ReadonlySignal } from "@preact/signals";
import { call, on } from "../../bridge/bridge";
import type { ModelInfo, Paths, VideoProgress } from "../../bridge/types";
import { ask } from "../../frame/ask";
import { refresher } from "../../frame/refresher";
import type { StartImage } from "../../frame/state";
import { readStored, STORAGE_KEYS, writeStored } from "../../storage";
import { lang, t } from "../../texts/lang";
import { checkSeed, checkSteps, fieldText, VIDEO_MAX_STEPS } from "../blocks/fields";
import { message, revealFile } from "../blocks/calls";
import { loadImage, type ImageLoader, type LoadedImage } from "../blocks/imageLoader";
import { maxSeconds, videoSize, videoSpec, type VideoAspect, type VideoPreset } from "./logic";

// A ready-made 64-bit build of ffmpeg for Windows, with ffmpeg.exe in its
// folder bin.
export const FFMPEG_WINDOWS_ZIP = "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/ffmpeg-master-latest-win64-gpl.zip";

export interface VideoShown {
  // A playable address of the decoded bytes.
  url: string;
  mimeType: string;
  seed: number;
  savedPath: string;
  saveError: string;
  // Whether it plays with sound: the model had sound and ffmpeg at the start.
  sound: boolean;
}

export interface VideoStoreDeps {
  runningModel: ReadonlySignal<string>;
  startImage: ReadonlySignal<StartImage | null>;
  load?: ImageLoader;
}

function playable(b64: string, mimeType: string): string {
  const raw = atob(b64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return URL.createObjectURL(new Blob([bytes], { type: mimeType }));
}

function howToGetFFmpeg(p: Paths) {
  if (p.os === "windows") {
    return {
      text: () => t("ff.win"),
      links: [
        { text: () => t("ff.load"), url: FFMPEG_WINDOWS_ZIP },
        { text: () => t("ff.folder"), path: p.ffmpegDir },
      ],
    };
  }
  return { text: () => t(p.os === "darwin" ? "ff.mac" : "ff.linux"), links: [] };
}

export function createVideoStore({ runningModel, startImage, load = loadImage }: VideoStoreDeps) {
  const motion = signal("");
  const startPicture = signal<LoadedImage[]>([]);
  const seconds = signal(2);
  const preset = signal<VideoPreset>("full");
  const aspect = signal<VideoAspect>("16:9");
  const steps = signal("");
  const seed = signal("");
  const loop = signal(readStored(STORAGE_KEYS.videoLoop) !== "0");

  const running = signal(false);
  const progress = signal<VideoProgress | null>(null);
  const error = signal("");
  const cancelledMs = signal<number | null>(null);
  const result = signal<VideoShown | null>(null);
  const lastRun = signal<{ elapsedMs: number; usage: string } | null>(null);
  const soundBusy = signal(false);

  const catalog = signal<ModelInfo[]>([]);
  const entry = computed(() => catalog.value.find((m) => m.id === runningModel.value) ?? null);
  const isVideo = computed(() => !!entry.value?.video);
  const spec = computed(() => videoSpec(catalog.value, runningModel.value));
  const fixedSteps = computed(() => !!spec.value.fixed_steps);
  const size = computed(() => videoSize(preset.value, aspect.value, startPicture.value[0] ?? null));
  const needsSound = computed(() => !!entry.value?.sound && !entry.value.soundReady);

  const readModels = refresher(
    () => call("ListModels"),
    (list) => (catalog.value = list),
  );

  function setLoop(on: boolean): void {
    loop.value = on;
    writeStored(STORAGE_KEYS.videoLoop, on ? "1" : "0");
  }

  async function send(): Promise<void> {
    const m = entry.peek();
    const sound = !!(m?.sound && m.soundReady);
    const n = fixedSteps.peek() ? 0 : checkSteps(steps.peek(), VIDEO_MAX_STEPS);
    const s = checkSeed(seed.peek());
    const pic = startPicture.peek()[0];
    const { w, h } = size.peek();
    batch(() => {
      if (!fixedSteps.peek()) steps.value = fieldText(n);
      seed.value = fieldText(s);
      error.value = "";
      cancelledMs.value = null;
      progress.value = null;
      running.value = true;
    });
    try {
      const r = await call("GenerateVideo", {
        prompt: motion.peek().trim(),
        image: pic?.url ?? "",
        imageName: pic?.name ?? "",
        width: w,
        height: h,
        seconds: seconds.peek(),
        steps: n,
        seed: s,
        lang: lang.peek(),
      });
      lastRun.value = { elapsedMs: r.elapsedMs, usage: r.usage ?? "" };
      if (r.cancelled) {
        cancelledMs.value = r.elapsedMs;
        return;
      }
      const mimeType = r.mimeType || "video/webm";
      const url = playable(r.b64, mimeType);
      const old = result.peek();
      result.value = { url, mimeType, seed: r.seed, savedPath: r.savedPath ?? "", saveError: r.saveError ?? "", sound };
      if (old) URL.revokeObjectURL(old.url);
    } catch (err) {
      error.value = message(err);
    } finally {
      running.value = false;
    }
  }

  function cancel(): void {
    call("CancelVideo").catch(() => {});
  }

  const reveal = () => revealFile(result.peek()?.savedPath, error);

  function keepSeed(): void {
    const s = result.peek()?.seed;
    if (s) seed.value = String(s);
  }

  // Guides the user to an ffmpeg, then restarts the server with the running
  // model, which then has sound.
  async function setUpSound(): Promise<void> {
    soundBusy.value = true;
    try {
      let paths = await call("GetPaths");
      let first = true;
      while (!paths.ffmpeg) {
        const how = howToGetFFmpeg(paths);
        const title = first ? () => t("ff.title") : () => t("ff.missing");
        if (!(await ask({ title, ok: () => t("lic.retry"), ...how }))) return;
        first = false;
        paths = await call("GetPaths");
      }
      const found = paths.ffmpeg;
      const restart = await ask({
        title: () => t("ff.foundTitle"),
        text: () => t("ff.found", found),
        ok: () => t("ff.restart"),
      });
      if (!restart) return;
      await call("SwitchModel", runningModel.peek());
      await readModels();
    } catch (err) {
      error.value = message(err);
    } finally {
      soundBusy.value = false;
    }
  }

  function start(): () => void {
    const stops = [
      effect(() => {
        void runningModel.value;
        void readModels();
      }),
      effect(() => {
        const max = maxSeconds(spec.value);
        if (seconds.value > max) seconds.value = max;
      }),
      // A picture handed over by the Bild view replaces the start picture.
      effect(() => {
        const img = startImage.value;
        if (!img) return;
        load(img.url, img.name).then(
          (pic) => (startPicture.value = [pic]),
          (err) => (error.value = message(err)),
        );
      }),
      on("video:progress", (p) => {
        if (running.peek()) progress.value = p;
      }),
      () => {
        const r = result.peek();
        if (r) URL.revokeObjectURL(r.url);
      },
    ];
    return () => stops.forEach((stop) => stop());
  }

  return {
    motion, startPicture, seconds, preset, aspect, steps, seed, loop, running, progress, error, cancelledMs, result,
    lastRun, soundBusy, catalog, entry, isVideo, spec, fixedSteps, size, needsSound,
    setLoop, send, cancel, reveal, keepSeed, setUpSound, readModels, start,
  };
}

export type VideoStore = ReturnType<typeof createVideoStore>;
