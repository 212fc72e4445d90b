import { describe, expect, it } from "vitest";
import { scaledSize } from "./imageLoader";

describe("source pictures", () => {
  it.each([
    [4000, 3000, 2048, 1536],
    [3000, 4000, 1536, 2048],
    [500, 500, 500, 500],
    [2048, 100, 2048, 100],
    [2049, 2049, 2048, 2048],
    [100000, 10, 2048, 1],
  ])("%ix%i is held as %ix%i", (w, h, ww, wh) => {
    expect(scaledSize(w, h)).toEqual({ w: ww, h: wh });
  });
});
