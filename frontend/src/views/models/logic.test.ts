import { describe, expect, it } from "vitest";
import { fakeModel } from "../../bridge/fake";
import type { License } from "../../bridge/types";
import {
  argLabels, byteSize, catalogueSize, downloadMinutes, firstModelOf, gb, gib, GIB, licenceText, minutesLeft,
  modelStatus, NO_SPEED, percent, repoLabel, sampleSpeed, shortName, type SpeedState,
} from "./logic";

describe("sizes", () => {
  it.each([
    // The download flow: decimal GB with exactly one decimal in the page language.
    { f: () => gb("de", 7_500_000_000), want: "7,5" },
    { f: () => gb("de", 5_000_000_000), want: "5,0" },
    { f: () => gb("en", 7_500_000_000), want: "7.5" },
    // The first-model panel: GiB, also with one decimal.
    { f: () => gib("de", 6.1 * GIB), want: "6,1" },
    { f: () => gib("en", GIB / 2), want: "0.5" },
    // The Größe column: always a decimal point.
    { f: () => catalogueSize(6.7), want: "6.7 GB" },
    { f: () => catalogueSize(17.26), want: "17.3 GB" },
    { f: () => catalogueSize(5), want: "5.0 GB" },
    // Transfers: binary units, one decimal below 10.
    { f: () => byteSize("en", 1.5 * GIB), want: "1.5 GB" },
    { f: () => byteSize("de", 1.5 * GIB), want: "1,5 GB" },
    { f: () => byteSize("en", 512 * 1024 * 1024), want: "512 MB" },
    { f: () => byteSize("en", 900), want: "900 B" },
    { f: () => byteSize("en", 1024), want: "1.0 KB" },
    { f: () => byteSize("en", 0), want: "0" },
    { f: () => byteSize("en", -1), want: "0" },
    { f: () => byteSize("en", undefined), want: "0" },
    { f: () => byteSize("en", 3 * 1024 ** 5), want: "3072 TB" },
  ])("$want", ({ f, want }) => {
    expect(f()).toBe(want);
  });

  it.each([
    [50, 100, 50],
    [2, 3, 67],
    [120, 100, 100],
    [5, 0, 0],
    [5, -1, 0],
  ])("%s of %s is %s %%", (done, total, want) => {
    expect(percent(done, total)).toBe(want);
  });
});

describe("default-argument labels", () => {
  it.each([
    {
      args: ["--steps", "8", "--cfg-scale", "1.0", "-W", "1024", "-H", "768", "--fa"],
      de: ["8 Schritte", "CFG 1,0", "Flash-Attention", "1024 × 768"],
      en: ["8 steps", "CFG 1.0", "Flash-Attention", "1024 × 768"],
    },
    {
      args: ["--cfg-scale", "2.5", "--sampling-method", "euler", "--flow-shift", "3", "--diffusion-fa", "--fa"],
      de: ["CFG 2,5", "Sampler euler", "Flow-Shift 3", "Flash-Attention"],
      en: ["CFG 2.5", "sampler euler", "flow shift 3", "Flash-Attention"],
    },
    {
      args: ["--eta", "0.125", "--scheduler", "karras", "--cache-mode", "easycache", "--cache-mode", "dbcache"],
      de: ["eta 0,13", "Scheduler karras", "EasyCache", "Cache dbcache"],
      en: ["eta 0.13", "scheduler karras", "EasyCache", "cache dbcache"],
    },
    {
      args: ["--vae-on-cpu", "--clip-on-cpu", "--vae-tiling", "--sigmas", "1,0.5,0", "--temporal-tiling", "-H", "480"],
      de: ["VAE auf dem Prozessor", "Textencoder auf dem Prozessor", "VAE in Kacheln", "? × 480"],
      en: ["VAE on the processor", "text encoder on the processor", "VAE in tiles", "? × 480"],
    },
    {
      // Unknown arguments: with their value unless it looks like a flag.
      args: ["--rng", "cpu", "--offload-to-cpu", "--max-vram", "-1", "--cfg-scale", "auto", "--width", "832"],
      de: ["--rng cpu", "--offload-to-cpu", "--max-vram", "-1", "CFG auto", "832 × ?"],
      en: ["--rng cpu", "--offload-to-cpu", "--max-vram", "-1", "CFG auto", "832 × ?"],
    },
    { args: ["--steps"], de: ["? Schritte"], en: ["? steps"] },
    { args: [], de: [], en: [] },
  ])("$args", ({ args, de, en }) => {
    expect(argLabels(args, "de")).toEqual(de);
    expect(argLabels(args, "en")).toEqual(en);
  });
});

describe("the licence text", () => {
  const lic = (text: Record<string, string>): License => ({ name: "L", url: "https://l.test/", text });
  it.each<{ text: Record<string, string>; lang: "de" | "en"; want: string }>([
    { text: { de: "Deutsch", en: "English" }, lang: "de", want: "Deutsch" },
    { text: { de: "Deutsch", en: "English" }, lang: "en", want: "English" },
    { text: { en: "English" }, lang: "de", want: "English" },
    { text: { fr: "Français" }, lang: "de", want: "Français" },
    { text: { de: "", fr: "Français" }, lang: "de", want: "Français" },
    { text: {}, lang: "en", want: "" },
  ])("$text in $lang", ({ text, lang, want }) => {
    expect(licenceText(lic(text), lang)).toBe(want);
  });

  it("is empty for a licence without texts", () => {
    expect(licenceText({ name: "L", url: "", text: null } as unknown as License, "de")).toBe("");
  });
});

describe("names and addresses", () => {
  it.each([
    ["Z-Image Turbo (Q4_K)", "Z-Image Turbo"],
    ["FLUX.1 Kontext dev (Q4_K_M, Bildbearbeitung)", "FLUX.1 Kontext dev"],
    ["SD-Turbo", "SD-Turbo"],
    ["(nur Klammern)", ""],
  ])("%s is offered as %s", (name, want) => {
    expect(shortName(name)).toBe(want);
  });

  it.each([
    ["https://huggingface.co/black-forest-labs/FLUX.1-dev", "black-forest-labs/FLUX.1-dev"],
    ["https://example.test/repo", "https://example.test/repo"],
  ])("%s is listed as %s", (url, want) => {
    expect(repoLabel(url)).toBe(want);
  });
});

describe("the first-model panel's numbers", () => {
  it.each([
    [6.1 * GIB, 15],
    [GIB, 5],
    [12 * GIB, 35],
    [1, 5],
    [0, 0],
    [undefined, 0],
  ])("%s bytes take %s minutes", (bytes, want) => {
    expect(downloadMinutes(bytes)).toBe(want);
  });

  it("smooths the speed over samples at least a second apart", () => {
    const steps: [number, number][] = [
      [0, 0], // the first sample starts the clock
      [500, 10_000_000], // too soon: ignored
      [1000, 10_000_000], // 10 MB/s, the first rate is taken as it is
      [2000, 30_000_000], // 20 MB/s: 10 * 0.7 + 20 * 0.3
      [3000, 20_000_000], // fewer bytes than before: ignored
    ];
    const seen: SpeedState[] = [];
    let s = NO_SPEED;
    for (const [at, bytes] of steps) seen.push((s = sampleSpeed(s, at, bytes)));
    expect(seen.map((x) => Math.round(x.speed))).toEqual([0, 0, 10_000_000, 13_000_000, 13_000_000]);
    expect(seen[4].sample).toEqual({ at: 2000, bytes: 30_000_000 });
  });

  it.each([
    { done: 0, total: 600_000_000, speed: 10_000_000, want: 1 },
    { done: 0, total: 601_000_000, speed: 10_000_000, want: 2 },
    { done: 100, total: 100, speed: 10, want: 0 },
    { done: 0, total: 100, speed: 0, want: 0 },
  ])("$done of $total at $speed B/s: $want min left", ({ done, total, speed, want }) => {
    expect(minutesLeft(done, total, speed)).toBe(want);
  });

  it("offers z-image-turbo, else the first enabled model", () => {
    const a = fakeModel({ id: "a", enabled: false });
    const b = fakeModel({ id: "b" });
    const z = fakeModel({ id: "z-image-turbo", enabled: false });
    expect(firstModelOf([a, b, z])?.id).toBe("z-image-turbo");
    expect(firstModelOf([a, b])?.id).toBe("b");
    expect(firstModelOf([a])).toBeUndefined();
  });
});

describe("the status column", () => {
  const m = fakeModel({ id: "m", files: ["a", "b", "c"], haveFiles: ["a"], missingFiles: ["b", "c"] });
  it.each([
    { name: "waiting wins", model: m, p: { file: "b", downloaded: 0, total: 0, waiting: true }, want: { kind: "waiting", file: "b" } },
    { name: "held progress", model: m, p: { file: "b", downloaded: 5, total: 10, waiting: false }, want: { kind: "downloading", file: "b", downloaded: 5, total: 10 } },
    { name: "a download the list reports", model: { ...m, downloading: true, downloadedBytes: 3, totalBytes: -1 }, p: undefined, want: { kind: "downloading", file: "", downloaded: 3, total: -1 } },
    { name: "downloaded", model: { ...m, downloaded: true }, p: undefined, want: { kind: "downloaded" } },
    { name: "partial", model: m, p: undefined, want: { kind: "partial", have: 1, of: 3 } },
    { name: "missing", model: { ...m, haveFiles: [] }, p: undefined, want: { kind: "missing" } },
  ])("$name", ({ model, p, want }) => {
    expect(modelStatus(model, p)).toEqual(want);
  });
});
