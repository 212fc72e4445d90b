import { describe, expect, it } from "vitest";
import { fakeModel } from "../../bridge/fake";
import type { LayoutDraft } from "../../bridge/types";
import { editModelNames, imageRequest, modelSteps, modeInEffect, readyToSend, savedName, takesNegative, type Inputs } from "./model";

const zimage = fakeModel({ id: "z", defaultArgs: ["--cfg-scale", "1.0", "--steps", "8", "--diffusion-fa"] });
const qwen = fakeModel({ id: "q", edit: true, defaultArgs: ["--cfg-scale", "2.5", "--steps", "20"] });

describe("the running model", () => {
  it.each([
    [["--steps", "8"], 8],
    [["--steps", "0"], null],
    [["--steps"], null],
    [["--steps", "many"], null],
    [[], null],
  ])("default arguments %j give steps %o", (args, want) => {
    expect(modelSteps(fakeModel({ id: "m", defaultArgs: args }))).toBe(want);
  });

  it.each([
    [["--cfg-scale", "2.5"], true],
    [["--cfg-scale", "1.0"], false],
    [["--cfg-scale"], false],
    [[], false],
  ])("default arguments %j take a negative prompt: %o", (args, want) => {
    expect(takesNegative(fakeModel({ id: "m", defaultArgs: args }))).toBe(want);
  });

  it("names the edit models that are recommended or downloaded", () => {
    const off = fakeModel({ id: "k", name: "Kontext", edit: true, enabled: false });
    const offHere = fakeModel({ id: "k2", name: "Kontext 2", edit: true, enabled: false, downloaded: true });
    expect(editModelNames([zimage, { ...qwen, name: "Qwen Edit" }, off, offHere])).toEqual(["Qwen Edit", "Kontext 2"]);
  });

  it("keeps layout mode only for models that take layouts", () => {
    expect(modeInEffect("layout", zimage)).toBe("prompt");
    expect(modeInEffect("layout", { ...zimage, layout: true })).toBe("layout");
    expect(modeInEffect("edit", zimage)).toBe("edit");
  });
});

const draft: LayoutDraft = { summary: { caption: " Poster " }, items: [{ label: "object", caption: "Berg", bbox: [0, 0, 64, 64] }] };
const base: Inputs = {
  mode: "prompt",
  prompt: "  ein Zug ",
  change: " blau ",
  negative: "  unscharf ",
  showNegative: true,
  sources: [{ name: "a.png", url: "data:image/png;base64,AAA", w: 10, h: 10 }],
  draft,
  model: qwen,
};

describe("sending", () => {
  it.each<[string, Partial<Inputs>, boolean]>([
    ["a prompt", {}, true],
    ["a blank prompt", { prompt: " \n" }, false],
    ["an edit", { mode: "edit" }, true],
    ["an edit without sources", { mode: "edit", sources: [] }, false],
    ["an edit with a blank change", { mode: "edit", change: " " }, false],
    ["an edit on a model that cannot", { mode: "edit", model: zimage }, false],
    ["a complete layout", { mode: "layout" }, true],
    ["a layout without items", { mode: "layout", draft: { ...draft, items: [] } }, false],
  ])("%s is ready: %o", (_, over, want) => {
    expect(readyToSend({ ...base, ...over })).toBe(want);
  });

  it("builds the request of each mode", () => {
    const size = { w: 1344, h: 768 };
    expect(imageRequest(base, size, 8, 0, "de")).toEqual({
      prompt: "  ein Zug ",
      steps: 8,
      seed: 0,
      images: [],
      imageNames: [],
      width: 1344,
      height: 768,
      negativePrompt: "unscharf",
      layout: null,
      lang: "de",
    });
    const edit = imageRequest({ ...base, mode: "edit", showNegative: false }, size, 0, 42, "en");
    expect(edit).toMatchObject({ prompt: " blau ", images: ["data:image/png;base64,AAA"], imageNames: ["a.png"], negativePrompt: "", seed: 42 });
    const layout = imageRequest({ ...base, mode: "layout" }, size, 0, 0, "de");
    expect(layout.prompt).toBe("");
    expect(layout.layout).toEqual(draft);
    expect(layout.layout).not.toBe(draft);
    expect(layout.layout?.summary.caption).toBe(" Poster ");
  });

  it.each([
    ["/home/u/out/2026-01-01_120000_z_7.png", "2026-01-01_120000_z_7.png"],
    ["C:\\Users\\u\\out\\bild.png", "bild.png"],
    ["", "image.png"],
  ])("names the last picture of %j %s", (path, want) => {
    expect(savedName(path)).toBe(want);
  });
});
