import { describe, expect, it } from "vitest";
import { fill, lookup, type TextTable } from "./lookup";
import { formatNumber } from "./numbers";

const table: TextTable = {
  "a.plain": { de: "Hallo", en: "Hello" },
  "a.twice": { de: "{0} und {0}", en: "{0} and {0}" },
  "a.two": { de: "{1} vor {0}", en: "{1} before {0}" },
  "a.deOnly": { de: "Nur Deutsch" },
};

describe("text lookup", () => {
  it.each([
    { name: "a key in the table", key: "a.plain", lang: "de", args: [], want: "Hallo" },
    { name: "the other language", key: "a.plain", lang: "en", args: [], want: "Hello" },
    { name: "a missing key shows the key", key: "a.none", lang: "de", args: [], want: "a.none" },
    { name: "a missing language shows the key, not German", key: "a.deOnly", lang: "en", args: [], want: "a.deOnly" },
    { name: "a name of the object prototype is no key", key: "constructor", lang: "de", args: [], want: "constructor" },
    { name: "only the first of two {0} is filled", key: "a.twice", lang: "de", args: ["x"], want: "x und {0}" },
    { name: "placeholders are filled by number, not position", key: "a.two", lang: "en", args: ["A", "B"], want: "B before A" },
    { name: "a placeholder without argument stays", key: "a.two", lang: "de", args: ["A"], want: "{1} vor A" },
    { name: "numbers as plain decimal text", key: "a.two", lang: "de", args: [1.5, 2048], want: "2048 vor 1.5" },
  ] as const)("$name", ({ key, lang, args, want }) => {
    expect(lookup(table, lang, key, args)).toBe(want);
  });
});

describe("placeholder filling", () => {
  it.each([
    { name: "extra arguments are ignored", template: "{0}", args: ["a", "b"], want: "a" },
    // Names from outside (models, files, clients) are shown as they are.
    { name: "an argument holding a placeholder is not filled again", template: "{0}: {1}", args: ["{1}", "b"], want: "{1}: b" },
    { name: "replacement patterns in an argument stay literal", template: "[{0}]", args: ["$& $1 $$"], want: "[$& $1 $$]" },
    { name: "no placeholders", template: "plain", args: ["x"], want: "plain" },
  ])("$name", ({ template, args, want }) => {
    expect(fill(template, args)).toBe(want);
  });
});

describe("number formatting", () => {
  it.each([
    { lang: "de", value: 7.5, opts: { min: 1 }, want: "7,5" },
    { lang: "en", value: 7.5, opts: { min: 1 }, want: "7.5" },
    { lang: "de", value: 5, opts: { min: 1 }, want: "5,0" },
    { lang: "de", value: 3.94, opts: { max: 1 }, want: "3,9" },
    { lang: "en", value: 3, opts: { max: 1 }, want: "3" },
    { lang: "de", value: 12345.67, opts: { min: 1 }, want: "12345,7" },
    { lang: "en", value: 1048576, opts: {}, want: "1048576" },
    { lang: "de", value: -0.04, opts: { min: 1 }, want: "0,0" },
    { lang: "en", value: -2.25, opts: { min: 2 }, want: "-2.25" },
  ] as const)("$lang $value $opts -> $want", ({ lang, value, opts, want }) => {
    expect(formatNumber(lang, value, opts)).toBe(want);
  });
});
