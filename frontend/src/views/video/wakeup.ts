// Some audio outputs swallow the first second of sound after a silence. Before
// a video with sound plays from its start, a tone too quiet to hear wakes the
// output, and the video starts a moment later.

export const WAKE = {
  // Playback must start at most this far into the video (seconds).
  maxPosition: 0.1,
  // A video that played within this time (a repeat of its loop) needs none.
  recentMs: 3000,
  toneHz: 40,
  toneGain: 0.0005,
  toneMs: 1300,
  restartMs: 1000,
} as const;

export interface PlayStart {
  position: number;
  muted: boolean;
  // When the video was last seen playing (ms), null when never.
  lastPlayingAt: number | null;
  now: number;
}

export function needsWake(p: PlayStart): boolean {
  if (p.muted || p.position > WAKE.maxPosition) return false;
  return p.lastPlayingAt === null || p.now - p.lastPlayingAt > WAKE.recentMs;
}

let shared: AudioContext | null = null;

// One audio context for the page, created at the first wake-up.
export async function playWakeTone(): Promise<void> {
  shared ??= new AudioContext();
  if (shared.state === "suspended") await shared.resume();
  const ctx = shared;
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.frequency.value = WAKE.toneHz;
  gain.gain.value = WAKE.toneGain;
  osc.connect(gain).connect(ctx.destination);
  osc.start();
  osc.stop(ctx.currentTime + WAKE.toneMs / 1000);
}
