import { describe, expect, it } from "vitest";
import { fakeModel } from "../../bridge/fake";
import { barPercent, lengths, maxSeconds, stageKey, timeText, videoSize, videoSpec, type VideoAspect, type VideoPreset } from "./logic";

describe("video sizes", () => {
  it.each<[VideoPreset, VideoAspect, { w: number; h: number } | null, string]>([
    ["full", "16:9", null, "1280x704"],
    ["draft", "9:16", null, "480x832"],
    ["small", "1:1", null, "512x512"],
    ["full", "1:1", { w: 1000, h: 1000 }, "960x960"],
    // A start picture sets the ratio whatever the aspect; at most 3:1.
    ["draft", "9:16", { w: 3000, h: 500 }, "1088x352"],
  ])("%s at %s (start %o) is %s", (preset, aspect, start, want) => {
    const s = videoSize(preset, aspect, start);
    expect(`${s.w}x${s.h}`).toBe(want);
  });
});

describe("video lengths", () => {
  it("label each second with its frames", () => {
    expect(lengths({ fps: 24, max_seconds: 3 })).toEqual([
      { seconds: 1, frames: 25 },
      { seconds: 2, frames: 49 },
      { seconds: 3, frames: 73 },
    ]);
  });

  it.each([
    [4, 4],
    [1, 1],
    [0.5, 1],
    [0, 1],
  ])("a maximum of %f offers up to %i s", (max, want) => {
    expect(maxSeconds({ fps: 16, max_seconds: max })).toBe(want);
  });

  it("take the running model's spec, else the first video model's, else 24 fps and 5 s", () => {
    const a = fakeModel({ id: "a", video: { fps: 16, max_seconds: 5 } });
    const b = fakeModel({ id: "b", video: { fps: 24, max_seconds: 4, fixed_steps: true } });
    const img = fakeModel({ id: "img" });
    expect(videoSpec([a, b, img], "b")).toEqual(b.video);
    expect(videoSpec([img, a, b], "img")).toEqual(a.video);
    expect(videoSpec([img], "")).toEqual({ fps: 24, max_seconds: 5 });
  });
});

describe("progress", () => {
  it.each([
    ["queued", "vid.s.queued"],
    ["loading", "gen.progLoading"],
    ["sampling", "vid.s.sampling"],
    ["vae_decode", "vid.s.decode"],
    ["audio_decode", "vid.s.audio"],
    ["encoding", "vid.s.encode"],
    ["", "vid.s.prepare"],
    [undefined, "vid.s.prepare"],
    ["something_new", "vid.s.prepare"],
  ])("stage %j is %s", (stage, key) => {
    expect(stageKey(stage)).toBe(key);
  });

  it.each([
    [0, "0 s"],
    [42_400, "42 s"],
    [59_499, "59 s"],
    [59_500, "1:00 min"],
    [125_000, "2:05 min"],
    [3_600_000, "60:00 min"],
  ])("%i ms read %s", (ms, want) => {
    expect(timeText(ms)).toBe(want);
  });

  it("fills the bar by whole percent, at most 100", () => {
    expect(barPercent(5, 20)).toBe(25);
    expect(barPercent(21, 20)).toBe(100);
    expect(barPercent(3, 0)).toBe(0);
  });
});
