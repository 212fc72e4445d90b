import { signal } from "@preact/signals";
import { lookup, type Lang, type TextArg } from "./lookup";
import { formatNumber, type NumberOptions } from "./numbers";
import { readStored, STORAGE_KEYS, writeStored } from "../storage";
import { texts, type TextKey } from "./table";

// The stored language; anything but "de" or "en" (also nothing) gives German.
export function langOf(stored: string | null): Lang {
  return stored === "en" ? "en" : "de";
}

export const lang = signal<Lang>(langOf(readStored(STORAGE_KEYS.lang)));

export function setLang(l: Lang): void {
  lang.value = l;
  document.documentElement.lang = l;
  writeStored(STORAGE_KEYS.lang, l);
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
