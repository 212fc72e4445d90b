import { signal } from "@preact/signals";
import { lookup, type Lang, type TextArg } from "./lookup";
import { formatNumber, type NumberOptions } from "./numbers";
import { texts, type TextKey } from "./table";

export const LANG_KEY = "velksd.lang";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The stored language; anything but "de" or "en", and an unreadable store,
// gives German.
export function readLang(store: Pick<Storage, "getItem"> | null): Lang {
  try {
    const v = store?.getItem(LANG_KEY);
    return v === "en" ? "en" : "de";
  } catch {
    return "de";
  }
}

export const lang = signal<Lang>(readLang(storage()));

export function setLang(l: Lang): void {
  lang.value = l;
  document.documentElement.lang = l;
  try {
    storage()?.setItem(LANG_KEY, l);
  } catch {
    // Without storage the choice lasts while the window is open.
  }
}

export function toggleLang(): void {
  setLang(lang.value === "de" ? "en" : "de");
}

// The text of a key in the page language. Reading the language signal here
// makes every component that shows a text re-render on a switch.
export function t(key: TextKey, ...args: TextArg[]): string {
  return lookup(texts, lang.value, key, args);
}

// A number in the page language.
export function num(value: number, opts?: NumberOptions): string {
  return formatNumber(lang.value, value, opts);
}

// A text that is resolved when shown, so that dialogs opened before a language
// switch follow it.
export type Txt = string | (() => string);

export function show(v: Txt): string {
  return typeof v === "function" ? v() : v;
}
