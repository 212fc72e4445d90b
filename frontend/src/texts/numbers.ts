import type { Lang } from "./lookup";

export interface NumberOptions {
  // Fewest decimals shown (default 0).
  min?: number;
  // Most decimals shown (default: min).
  max?: number;
}

const LOCALES: Record<Lang, string> = { de: "de-DE", en: "en-US" };
const cache = new Map<string, Intl.NumberFormat>();

// Numbers written for people: a decimal comma in German, a point in English,
// no grouping (sizes, factors and speeds stay short and unambiguous).
export function formatNumber(lang: Lang, value: number, opts: NumberOptions = {}): string {
  const min = opts.min ?? 0;
  const max = Math.max(min, opts.max ?? min);
  const id = `${lang}:${min}:${max}`;
  let f = cache.get(id);
  if (!f) {
    f = new Intl.NumberFormat(LOCALES[lang], {
      minimumFractionDigits: min,
      maximumFractionDigits: max,
      useGrouping: false,
    });
    cache.set(id, f);
  }
  // -0 and values that round to zero are written without a sign.
  const s = f.format(value);
  return /^-0([.,]0*)?$/.test(s) ? s.slice(1) : s;
}
