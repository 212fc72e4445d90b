import type { Profile, Settings } from "../types";
import type { Handlers } from "./backend";

function normalizeServerURL(text: string): string {
  const v = text.trim();
  if (v === "") return "";
  if (v.startsWith("http://") || v.startsWith("https://")) return v;
  if (/^\d+$/.test(v)) return `http://localhost:${v}`;
  return `http://${v}`;
}

// Keys the native side leaves out of the record while they hold their zero
// value; the page sees them absent.
const OMITTED_WHEN_ZERO = [
  "active_model", "server_port", "show_all_models", "server_api_key", "skip_close_confirm",
  "server_keep_alive", "save_requests", "record_lang", "terms_accepted",
] as const;

export function savedSettings(s: Settings): Settings {
  const out: Record<string, unknown> = { ...s, server_url: normalizeServerURL(String(s.server_url ?? "")) };
  for (const k of OMITTED_WHEN_ZERO) if (!out[k]) delete out[k];
  return out as unknown as Settings;
}

// The native side writes both lists always, an empty one as [].
function profileRow(p: Profile): Profile {
  return { ...p, build_flags: p.build_flags ?? [], runtime_args: p.runtime_args ?? [] };
}

export const settingsHandlers: Handlers = {
  GetSettings: (_, f) => f.state.settings,
  SaveSettings: ([s], f) => {
    f.state.settings = savedSettings(s as Settings);
    return null;
  },
  ListProfiles: (_, f) => f.state.profiles.map(profileRow),
  SaveProfile: ([p], f) => {
    const profile = p as Profile;
    if (!profile?.id) throw new Error("Profile-ID darf nicht leer sein");
    const i = f.state.profiles.findIndex((x) => x.id === profile.id);
    if (i >= 0) f.state.profiles[i] = profile;
    else f.state.profiles.push(profile);
    return null;
  },
  DeleteProfile: ([id], f) => {
    f.state.profiles = f.state.profiles.filter((x) => x.id !== id);
    return null;
  },
};
