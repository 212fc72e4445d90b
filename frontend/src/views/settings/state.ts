import { signal } from "@preact/signals";
import type { Bridge } from "../../bridge/bridge";
import type { Paths, Settings } from "../../bridge/types";
import { t } from "../../texts/lang";
import { updateSettings } from "../common/settings";
import { parsePort } from "../server/logic";
import { enginePortOf } from "./logic";

export const SAVED_MS = 2000;

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function createSettingsView(b: Bridge) {
  const settings = signal<Settings | null>(null);
  const paths = signal<Paths | null>(null);
  const error = signal("");
  const saved = signal(false);
  const advanced = signal(false);
  // The fields, as typed.
  const token = signal("");
  const logLevel = signal("info");
  const port = signal(String(enginePortOf(undefined)));
  let savedTimer: ReturnType<typeof setTimeout> | undefined;

  async function load(): Promise<void> {
    const [s, p] = await Promise.allSettled([b.call("GetSettings"), b.call("GetPaths")]);
    if (s.status === "fulfilled" && s.value) {
      settings.value = s.value;
      token.value = s.value.hf_token ?? "";
      logLevel.value = s.value.log_level ?? "";
      port.value = String(enginePortOf(s.value.server_url));
    } else if (s.status === "rejected") error.value = message(s.reason);
    if (p.status === "fulfilled") paths.value = p.value;
    else error.value = message(p.reason);
  }

  // Saves the three keys this view edits onto the settings read just now.
  async function save(): Promise<void> {
    error.value = "";
    saved.value = false;
    const n = parsePort(port.peek());
    if (n === null) {
      error.value = t("server.badPort", port.peek());
      return;
    }
    const serverURL = String(n);
    if (settings.peek()) settings.value = { ...settings.peek()!, server_url: serverURL };
    try {
      await updateSettings(b, () => ({ hf_token: token.peek(), log_level: logLevel.peek(), server_url: serverURL }));
      saved.value = true;
      clearTimeout(savedTimer);
      savedTimer = setTimeout(() => (saved.value = false), SAVED_MS);
    } catch (err) {
      error.value = message(err);
    }
  }

  function openPath(path: string): void {
    b.call("OpenPath", path).catch((err) => (error.value = message(err)));
  }

  function openURL(url: string): void {
    b.call("OpenURL", url).catch((err) => (error.value = message(err)));
  }

  return { settings, paths, error, saved, advanced, token, logLevel, port, load, save, openPath, openURL };
}

export type SettingsState = ReturnType<typeof createSettingsView>;
