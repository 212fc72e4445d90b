import { describe, expect, it } from "vitest";
import { needsWake } from "./wakeup";

describe("the sound wake-up", () => {
  it.each([
    ["the first start", { position: 0, muted: false, lastPlayingAt: null, now: 10_000 }, true],
    ["a start after a pause of more than 3 s", { position: 0.05, muted: false, lastPlayingAt: 5_000, now: 9_000 }, true],
    ["a repeat of the running loop", { position: 0, muted: false, lastPlayingAt: 9_900, now: 10_000 }, false],
    ["a muted player", { position: 0, muted: true, lastPlayingAt: null, now: 10_000 }, false],
    ["a start in the middle", { position: 1.5, muted: false, lastPlayingAt: null, now: 10_000 }, false],
  ])("%s: %s", (_, start, want) => {
    expect(needsWake(start)).toBe(want);
  });
});
