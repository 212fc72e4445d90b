import { describe, expect, it } from "vitest";
import { bigFactor, fitEdge, offeredEdges, outputSize, type Aspect, type Size } from "./sizes";

describe("output sizes", () => {
  it.each<[number, Aspect, Size | null, string]>([
    [512, "4:3", null, "704x512"],
    [768, "16:9", null, "1344x768"],
    [1024, "9:16", null, "1024x1792"],
    [1024, "3:4", null, "1024x1344"],
    [1024, "1:1", null, "1024x1024"],
    [1024, "source", { w: 3000, h: 1000 }, "3072x1024"],
    [1024, "source", { w: 800, h: 1000 }, "1024x1280"],
    // The ratio is capped at 3:1; a square source and no source give a square.
    [512, "source", { w: 100, h: 1000 }, "512x1536"],
    [768, "source", { w: 640, h: 640 }, "768x768"],
    [768, "source", null, "768x768"],
  ])("%i at %s (source %o) is %s", (b, aspect, source, want) => {
    const s = outputSize(b, aspect, source);
    expect(`${s.w}x${s.h}`).toBe(want);
  });
});

describe("offered short edges", () => {
  it.each<[Aspect, number | null, number[]]>([
    // 1440 x 1440 lies within 2100000 pixels, 2048 x 2048 does not.
    ["1:1", 2100000, [512, 768, 1024, 1440]],
    // 2560 x 1440 exceeds it.
    ["16:9", 2100000, [512, 768, 1024]],
    ["1:1", 5000000, [512, 768, 1024, 1440, 2048]],
    ["1:1", 0, [512, 768, 1024]],
    ["1:1", null, [512, 768, 1024]],
  ])("%s with a limit of %o", (aspect, max, want) => {
    expect(offeredEdges(aspect, max)).toEqual(want);
  });

  it("follow the source picture in edit mode", () => {
    expect(offeredEdges("source", 2100000, { w: 1000, h: 1000 })).toContain(1440);
    expect(offeredEdges("source", 2100000, { w: 2000, h: 1000 })).not.toContain(1440);
  });

  it("move a choice that is no longer offered to the largest offered edge", () => {
    const chosen = fitEdge(1440, offeredEdges("1:1", 2100000));
    expect(chosen).toBe(1440);
    expect(fitEdge(chosen, offeredEdges("16:9", 2100000))).toBe(1024);
    expect(fitEdge(768, offeredEdges("16:9", 2100000))).toBe(768);
  });
});

describe("the note on large pictures", () => {
  it("counts pixels against 1024 x 1024 above 1024 only", () => {
    expect(bigFactor(1440, { w: 1440, h: 1440 })).toBeCloseTo(1.98, 2);
    expect(bigFactor(1024, { w: 1792, h: 1024 })).toBeNull();
  });
});
