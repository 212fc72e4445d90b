import type { Bridge } from "../../bridge/bridge";
import type { Settings } from "../../bridge/types";
import { t } from "../../texts/lang";

export type Calls = Pick<Bridge, "call">;

// Changes settings the one safe way: read the whole record afresh, change the
// keys in question, send it all back. Nothing is saved unless the read gave a
// record, so a failed read never overwrites the user's settings with a partial
// one. Fails with the message of the failed call.
export async function updateSettings(b: Calls, change: (s: Settings) => Partial<Settings>): Promise<Settings> {
  const s = await b.call("GetSettings");
  if (!s || typeof s !== "object" || Array.isArray(s)) throw new Error(t("set.unreadable"));
  const next = { ...s, ...change(s) };
  await b.call("SaveSettings", next);
  return next;
}

// A choice list that keeps a value set by hand (in settings.json) visible as
// one more choice instead of silently showing another one.
export function withCurrent<C extends { value: string }>(choices: readonly C[], value: string, extra: (v: string) => C): C[] {
  return value === "" || choices.some((c) => c.value === value) ? [...choices] : [...choices, extra(value)];
}
