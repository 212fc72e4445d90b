import { describe, expect, it } from "vitest";
import type { LayoutDraft, LayoutItem } from "../../bridge/types";
import {
  boxTag, canvasWidth, checkDraft, exampleDraft, moveBox, relabel, resizeBox, scaleDraft, spanBox, toPixel, tooSmall,
  type Box,
} from "./layout";

const out = { w: 1024, h: 768 };

describe("pointer positions", () => {
  it.each([
    // pointer, canvas left, displayed width, output width, pixel
    [250, 50, 400, 1024, 512],
    [30, 50, 400, 1024, 0],
    [900, 50, 400, 1024, 1024],
    [51, 50, 400, 1024, 3],
  ])("pointer %i on a canvas from %i, %i wide, of %i px is pixel %i", (p, left, shown, w, want) => {
    expect(toPixel(p, left, shown, w)).toBe(want);
  });

  it("orders the corners of a drawn box", () => {
    expect(spanBox(300, 40, 100, 200)).toEqual([100, 40, 300, 200]);
  });

  it("sizes the canvas by the available width or 45 % of the window height", () => {
    expect(canvasWidth(440, 820, { w: 1024, h: 1024 })).toBeCloseTo(369);
    expect(canvasWidth(440, 820, { w: 1792, h: 1024 })).toBe(440);
  });
});

describe("boxes", () => {
  it("too small below 16 px either way", () => {
    expect(tooSmall([0, 0, 10, 40])).toBe(true);
    expect(tooSmall([0, 0, 40, 15])).toBe(true);
    expect(tooSmall([0, 0, 16, 16])).toBe(false);
  });

  it.each<[string, Box, number, number, Box]>([
    ["inside", [100, 100, 200, 150], 50, -20, [150, 80, 250, 130]],
    ["past the right and bottom edges", [900, 700, 1000, 750], 200, 100, [924, 718, 1024, 768]],
    ["past the left and top edges", [10, 10, 60, 60], -100, -100, [0, 0, 50, 50]],
  ])("move %s", (_, box, dx, dy, want) => {
    expect(moveBox(box, dx, dy, out)).toEqual(want);
  });

  it.each<[string, Box, number, number, Box]>([
    ["to the pointer", [100, 100, 200, 200], 300, 260, [100, 100, 300, 260]],
    ["never below 16 px", [100, 100, 200, 200], 90, 105, [100, 100, 116, 116]],
    ["not past the canvas", [100, 100, 200, 200], 1500, 900, [100, 100, 1024, 768]],
    // A box at the edge keeps its 16 px inside the canvas.
    ["at the right and bottom edges", [1015, 760, 1024, 768], 1000, 700, [1008, 752, 1024, 768]],
  ])("resize %s", (_, box, px, py, want) => {
    const got = resizeBox(box, px, py, out);
    expect(got).toEqual(want);
    expect(got[2]).toBeLessThanOrEqual(out.w);
    expect(got[3]).toBeLessThanOrEqual(out.h);
  });
});

const item = (over: Partial<LayoutItem>): LayoutItem => ({ label: "text", caption: "c", text: "t", bbox: [0, 0, 64, 64], ...over });

describe("scaling on a size change", () => {
  it("scales x by 1792 / 1024 from 1:1 to 16:9 and keeps y", () => {
    const d: LayoutDraft = { summary: { caption: "s" }, items: [item({ bbox: [100, 200, 513, 1024] })] };
    const scaled = scaleDraft(d, { w: 1024, h: 1024 }, { w: 1792, h: 1024 });
    expect(scaled.items[0].bbox).toEqual([175, 200, 898, 1024]);
    expect(scaled.summary).toBe(d.summary);
  });
});

describe("the example", () => {
  it("places its three items by fractions of the output size", () => {
    const d = exampleDraft({ w: 1024, h: 1024 });
    expect(d.summary.meta).toEqual(["poster"]);
    expect(d.items.map((i) => i.bbox)).toEqual([
      [128, 64, 896, 225],
      [195, 317, 829, 860],
      [348, 922, 676, 993],
    ]);
    expect("text" in d.items[1]).toBe(false);
    expect(checkDraft(d)).toEqual([]);
  });
});

describe("the check", () => {
  it("lists every finding in order", () => {
    const d: LayoutDraft = {
      summary: { caption: "  " },
      items: [item({ caption: "" }), item({ text: " \n" }), item({ label: "object", caption: "ok", text: "" })],
    };
    expect(checkDraft(d)).toEqual([
      { key: "layout.err.scene" },
      { key: "layout.err.caption", n: 1 },
      { key: "layout.err.text", n: 2 },
    ]);
    expect(checkDraft({ summary: { caption: "x" }, items: [] })).toEqual([{ key: "layout.err.items" }]);
  });
});

describe("items", () => {
  it("show their number with the lettering or the caption", () => {
    expect(boxTag(item({ text: "EXPLORE" }), 0)).toBe("1 · EXPLORE");
    expect(boxTag(item({ label: "character", caption: "A cat" }), 2)).toBe("3 · A cat");
  });

  it("keep lettering only as text items", () => {
    expect(relabel(item({ text: "Hallo" }), "object").text).toBe("");
    const bare: LayoutItem = { label: "object", caption: "m", bbox: [0, 0, 20, 20] };
    expect("text" in relabel(bare, "character")).toBe(false);
    expect(relabel(bare, "text").text).toBe("");
  });
});
