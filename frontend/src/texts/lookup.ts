// Text lookup and placeholder filling, free of the DOM and of page state.

export type Lang = "de" | "en";
export const LANGS: readonly Lang[] = ["de", "en"];

export interface TextEntry {
  readonly de?: string;
  readonly en?: string;
}

export type TextTable = Readonly<Record<string, TextEntry>>;
export type TextArg = string | number;

// Replaces the first "{i}" of the template by argument i. The template alone is
// searched, so an argument that itself contains "{1}" (a file or model name)
// is shown as it is. A placeholder without argument stays.
export function fill(template: string, args: readonly TextArg[]): string {
  const hits: { at: number; len: number; text: string }[] = [];
  args.forEach((arg, i) => {
    const ph = `{${i}}`;
    const at = template.indexOf(ph);
    if (at >= 0) hits.push({ at, len: ph.length, text: String(arg) });
  });
  hits.sort((a, b) => a.at - b.at);
  let out = "";
  let from = 0;
  for (const h of hits) {
    out += template.slice(from, h.at) + h.text;
    from = h.at + h.len;
  }
  return out + template.slice(from);
}

// The text of a key in a language; a missing key or language shows the key.
export function lookup(table: TextTable, lang: Lang, key: string, args: readonly TextArg[] = []): string {
  const entry = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  const template = entry?.[lang];
  if (template === undefined) return key;
  return fill(template, args);
}

// The placeholders a text holds, sorted, for comparing the languages of a key.
export function placeholders(text: string): string[] {
  return (text.match(/\{\d+\}/g) ?? []).sort();
}
