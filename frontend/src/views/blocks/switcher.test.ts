import { describe, expect, it } from "vitest";
import { fakeModel } from "../../bridge/fake";
import { downloadShown, offer, offersDownload, percent, preselect } from "./switcher";

const video = { fps: 24, max_seconds: 5 };
const catalog = [
  fakeModel({ id: "z-image-turbo", downloaded: true }),
  fakeModel({ id: "flux1-dev", downloaded: true, enabled: false }),
  fakeModel({ id: "qwen-image-edit", downloaded: true }),
  fakeModel({ id: "sd-turbo" }),
  fakeModel({ id: "wan2.1-t2v-1.3b", downloaded: true, video }),
  fakeModel({ id: "wan2.2-ti2v-5b", video, enabled: false }),
];
const ids = (ms: { id: string }[]) => ms.map((m) => m.id);

describe("the switcher's offer", () => {
  it("splits the candidates of a kind into alternatives and missing models", () => {
    const images = offer(catalog, "image");
    expect(ids(images.alternatives)).toEqual(["z-image-turbo", "flux1-dev", "qwen-image-edit"]);
    expect(ids(images.missing)).toEqual(["sd-turbo"]);
    const videos = offer(catalog, "video", "wan2.1-t2v-1.3b");
    expect(ids(videos.alternatives)).toEqual([]);
    expect(ids(videos.missing)).toEqual(["wan2.2-ti2v-5b"]);
  });

  it.each([
    ["the pick", "qwen-image-edit", "z-image-turbo", "qwen-image-edit"],
    ["the stored model", "", "qwen-image-edit", "qwen-image-edit"],
    ["the first enabled one when the stored model is gone", "", "gone", "z-image-turbo"],
    ["the first enabled one when nothing is stored", "", null, "z-image-turbo"],
  ])("preselects %s", (_, picked, stored, want) => {
    expect(preselect(offer(catalog, "image").alternatives, picked, stored)?.id).toBe(want);
  });

  it("falls back to the first alternative when none is enabled, and to none", () => {
    const off = [fakeModel({ id: "a", enabled: false }), fakeModel({ id: "b", enabled: false })];
    expect(preselect(off, "", null)?.id).toBe("a");
    expect(preselect([], "", "a")).toBeNull();
  });

  it("offers downloads of video models and recommended image models only", () => {
    expect(catalog.filter(offersDownload).map((m) => m.id)).not.toContain("flux1-dev");
    expect(offersDownload(catalog[5])).toBe(true);
  });
});

describe("download progress", () => {
  it("is a whole percentage, 0 without a total", () => {
    expect(percent(1, 3)).toBe(33);
    expect(percent(5, 0)).toBe(0);
    expect(percent(5, -1)).toBe(0);
  });

  it("comes from the last event, else from a download the catalogue reports", () => {
    const running = fakeModel({ id: "x", downloading: true, downloadedBytes: 5, totalBytes: 10 });
    expect(downloadShown(running, undefined)).toEqual({ downloaded: 5, total: 10 });
    expect(downloadShown(running, { id: "x", file: "f", downloaded: 7, total: 10 })).toEqual({ downloaded: 7, total: 10 });
    expect(downloadShown(fakeModel({ id: "y" }), undefined)).toBeNull();
  });
});
