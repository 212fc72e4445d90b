import { describe, expect, it } from "vitest";
import { sourceFiles } from "../testing/sources";
import { LANGS, placeholders } from "./lookup";
import { textModules, texts } from "./table";

const areas = new Set(Object.keys(texts).map((k) => k.split(".")[0]));

// Keys the source uses: arguments of t(), and every string literal shaped like
// a key of a known area (keys kept in tables and props).
function usedKeys(): { key: string; file: string }[] {
  const out: { key: string; file: string }[] = [];
  for (const { file, code } of sourceFiles(["texts"])) {
    for (const m of code.matchAll(/\bt\(\s*["'`]([^"'`]+)["'`]/g)) out.push({ key: m[1], file });
    for (const m of code.matchAll(/["'`]([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+)["'`]/g)) {
      if (areas.has(m[1].split(".")[0])) out.push({ key: m[1], file });
    }
  }
  return out;
}

describe("the text table", () => {
  it("has German and English for every key, with the same placeholders", () => {
    const bad: string[] = [];
    for (const [key, entry] of Object.entries(texts)) {
      for (const l of LANGS) if (!entry[l]) bad.push(`${key}: no ${l}`);
      if (entry.de && entry.en && placeholders(entry.de).join() !== placeholders(entry.en).join()) {
        bad.push(`${key}: placeholders ${placeholders(entry.de)} vs ${placeholders(entry.en)}`);
      }
      for (const ph of placeholders(`${entry.de} ${entry.en}`)) {
        if (!/^\{[0-3]\}$/.test(ph)) bad.push(`${key}: placeholder ${ph} beyond {3}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("defines each key in one module only", () => {
    const seen = new Map<string, number>();
    textModules.forEach((mod, i) => {
      for (const key of Object.keys(mod)) {
        expect(seen.has(key), `${key} in modules ${seen.get(key)} and ${i}`).toBe(false);
        seen.set(key, i);
      }
    });
  });

  it("holds every key the source uses", () => {
    const used = usedKeys();
    expect(used.length).toBeGreaterThan(0);
    expect(used.filter(({ key }) => !(key in texts)).map(({ key, file }) => `${file}: ${key}`)).toEqual([]);
  });
});
