import { useRef } from "preact/hooks";
import { t } from "../../texts/lang";
import { useFitHeight } from "../blocks/fitHeight";
import { ResultActions, SavedLine } from "../blocks/ResultParts";
import type { VideoShown, VideoStore } from "./store";
import { needsWake, playWakeTone, WAKE } from "./wakeup";

// The result's player. Without sound it starts by itself, muted; with sound
// it waits for the user and wakes the audio output first.
function Video({ r, loop }: { r: VideoShown; loop: boolean }) {
  const { ref, height } = useFitHeight<HTMLVideoElement>([r.url]);
  const lastPlaying = useRef<number | null>(null);
  const restarting = useRef(false);

  const onPlay = (e: Event) => {
    if (!r.sound) return;
    const v = e.currentTarget as HTMLVideoElement;
    if (restarting.current) {
      restarting.current = false;
      return;
    }
    if (!needsWake({ position: v.currentTime, muted: v.muted, lastPlayingAt: lastPlaying.current, now: Date.now() })) return;
    v.pause();
    playWakeTone().catch(() => {});
    setTimeout(() => {
      restarting.current = true;
      v.play().catch(() => (restarting.current = false));
    }, WAKE.restartMs);
  };
  const seen = (e: Event) => {
    if (!(e.currentTarget as HTMLVideoElement).paused) lastPlaying.current = Date.now();
  };

  return (
    <video
      key={r.url}
      ref={ref}
      class="result-video"
      src={r.url}
      controls
      playsInline
      loop={loop}
      muted={!r.sound}
      autoPlay={!r.sound}
      style={{ maxHeight: `${height}px` }}
      onPlay={onPlay}
      onTimeUpdate={seen}
      onPause={seen}
    />
  );
}

export function Player({ s }: { s: VideoStore }) {
  const r = s.result.value;
  if (!r) {
    return (
      <div class="empty short">
        <p>{t("vid.empty")}</p>
      </div>
    );
  }
  return (
    <div class="result">
      <Video r={r} loop={s.loop.value} />
      <ResultActions
        r={r}
        reveal={() => void s.reveal()}
        keepSeed={s.keepSeed}
        end={
          <label class="check">
            <input type="checkbox" checked={s.loop.value} onChange={(e) => s.setLoop(e.currentTarget.checked)} />
            {t("vid.loop")}
          </label>
        }
      />
      <SavedLine r={r} failed="vid.saveFailed" />
    </div>
  );
}
