import { signal } from "@preact/signals";
import type { Bridge } from "../../bridge/bridge";
import type { Profile } from "../../bridge/types";
import type { AskRequest } from "../../frame/ask";
import { t } from "../../texts/lang";
import type { TextKey } from "../../texts/table";
import { formOf, newProfile, profileOf, type FormField, type ProfileForm } from "./logic";

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

const FIELD_LABELS: Record<FormField, TextKey> = { threads: "prof.f.threads", vram: "prof.f.vram", ram: "prof.f.ram" };

export interface Editing {
  // The record the dialog was opened with; keys it does not show go back as
  // they came.
  base: Profile;
  form: ProfileForm;
}

export function createProfilesView(b: Bridge, deps: { ask: (req: AskRequest) => Promise<boolean> }) {
  const profiles = signal<Profile[]>([]);
  const error = signal("");
  const editing = signal<Editing | null>(null);
  const saving = signal(false);

  async function load(): Promise<void> {
    try {
      profiles.value = await b.call("ListProfiles");
    } catch (err) {
      error.value = message(err);
    }
  }

  function edit(p: Profile): void {
    const base = structuredClone(p);
    editing.value = { base, form: formOf(base) };
  }

  function create(): void {
    edit(newProfile(t("prof.newName")));
  }

  function change(patch: Partial<ProfileForm>): void {
    const e = editing.peek();
    if (e) editing.value = { ...e, form: { ...e.form, ...patch } };
  }

  function close(): void {
    editing.value = null;
  }

  async function save(): Promise<void> {
    const e = editing.peek();
    if (!e) return;
    error.value = "";
    const out = profileOf(e.base, e.form);
    if ("bad" in out) {
      error.value = t("prof.badNumber", t(FIELD_LABELS[out.bad]), out.text);
      return;
    }
    saving.value = true;
    try {
      await b.call("SaveProfile", out.profile);
      editing.value = null;
      await load();
    } catch (err) {
      error.value = message(err);
    } finally {
      saving.value = false;
    }
  }

  async function remove(p: Profile): Promise<void> {
    const yes = await deps.ask({
      title: () => t("prof.deleteTitle"),
      text: () => t("prof.confirmDelete", p.id),
      ok: () => t("ask.delete"),
      danger: true,
    });
    if (!yes) return;
    error.value = "";
    try {
      await b.call("DeleteProfile", p.id);
    } catch (err) {
      error.value = message(err);
    }
    await load();
  }

  return { profiles, error, editing, saving, load, edit, create, change, close, save, remove };
}

export type ProfilesState = ReturnType<typeof createProfilesView>;
