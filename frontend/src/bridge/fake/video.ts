// The video methods and the model switch, answering as the native side does:
// a job polled once per step with its stage, cancelled on the engine when the
// caller gives up, saved as WebM; a switch restarts the server with the model.
import type { VideoProgress, VideoRequest, VideoResult } from "../types";
import type { FakeBackend, Handlers } from "./backend";
import { begin, cancelSlot, catalogueEntry, end, NOT_RUNNING, onEngine, pause, randomSeed, savedPath, usageText } from "./engine";
import { missingOf } from "./models";
import { SAMPLE_VIDEO_WEBM } from "./sampleVideo";
import { serverHandlers, startServer } from "./server";

type Phase = Omit<VideoProgress, "elapsedMs">;

// The stages the engine goes through for one video, one poll each (sampling
// once per step).
function phases(steps: number, sound: boolean, cold: boolean): Phase[] {
  const out: Phase[] = [];
  if (cold) out.push({ stage: "loading", completed: 0, total: 0 }, { stage: "loading", completed: 0, total: 0 });
  for (let i = 1; i <= steps; i++) out.push({ stage: "sampling", completed: i, total: steps });
  out.push({ stage: "vae_decode", completed: 0, total: 0 });
  if (sound) out.push({ stage: "audio_decode", completed: 0, total: 0 });
  out.push({ stage: "encoding", completed: 0, total: 0 });
  return out;
}

async function generateVideo(req: VideoRequest, f: FakeBackend): Promise<VideoResult> {
  const st = f.state;
  if (!st.status.ready) throw new Error(NOT_RUNNING);
  const m = catalogueEntry(f, st.status.modelId);
  if (!m.video) throw new Error(`${m.name} erzeugt keine Videos`);
  const seed = req.seed > 0 ? req.seed : randomSeed();
  const slot = begin(f, "video");
  const started = Date.now();
  const g = st.gen;
  let now: Phase = { stage: "queued", completed: 0, total: 0 };
  let stop = false;
  const cold = g.coldEngine;
  g.coldEngine = false;
  const work = onEngine(f, async () => {
    for (const p of phases(req.steps > 0 ? req.steps : g.videoSteps, m.sound && m.soundReady, cold)) {
      if (stop) return;
      now = p;
      await pause(g.stepMs);
    }
  }).then(() => "done" as const);
  try {
    for (;;) {
      const tick = pause(g.stepMs).then(() => "tick" as const);
      const what = await Promise.race([work, slot.cancelled, tick]);
      const elapsedMs = Date.now() - started;
      const usage = usageText(req.lang);
      if (what === "cancelled") {
        stop = true;
        return { b64: "", mimeType: "", elapsedMs, frames: 0, fps: 0, seed, cancelled: true, savedPath: "", usage };
      }
      if (what === "done") {
        const seconds = req.seconds > 0 ? req.seconds : 1;
        const res: VideoResult = {
          b64: SAMPLE_VIDEO_WEBM,
          mimeType: "video/webm",
          elapsedMs,
          frames: m.video.fps * Math.min(m.video.max_seconds, seconds) + 1,
          fps: m.video.fps,
          seed,
          cancelled: false,
          savedPath: g.saveError ? "" : savedPath(f, m.id, seed, "webm"),
          usage,
        };
        if (g.saveError) res.saveError = g.saveError;
        return res;
      }
      f.emit("video:progress", { ...now, elapsedMs });
    }
  } finally {
    end(f, "video", slot);
  }
}

// A switch restarts the own server with the model, keeping the profile, port
// and bind-all setting of the run it ends (or the settings' when none runs).
// A model started while ffmpeg is found has sound; started without, it stays
// muted.
function switchModel(id: string, f: FakeBackend): null {
  const missing = missingOf(f, id);
  if (missing.length) throw new Error(`${id} ist nicht vollstaendig geladen -- es fehlt noch: ${missing.join(", ")}`);
  const st = f.state.status;
  const s = f.state.settings;
  const keep = st.running
    ? { profileId: st.profileId, port: st.port, bindAll: st.bindAll }
    : { profileId: s.active_profile, port: s.server_port ?? 0, bindAll: s.server_bind_all ?? false };
  if (st.running) serverHandlers.StopServer([], f);
  startServer(f, { modelId: id, ...keep });
  const withSound = f.state.paths.ffmpeg !== "";
  f.state.models = f.state.models.map((m) => (m.id === id ? { ...m, soundReady: m.sound && withSound } : m));
  f.state.gen.coldEngine = true;
  return null;
}

export const videoHandlers: Handlers = {
  GenerateVideo: ([req], f) => generateVideo(req as VideoRequest, f),
  CancelVideo: (_, f) => {
    cancelSlot(f, "video");
    return null;
  },
  SwitchModel: ([id], f) => switchModel(String(id), f),
};
