import { useEffect, useMemo } from "preact/hooks";
import { call, on } from "../bridge/bridge";
import { ErrorBox } from "../components/ErrorBox";
import { Modal } from "../components/Modal";
import { ViewHead } from "../components/ViewHead";
import { ask } from "../frame/ask";
import { num, t } from "../texts/lang";
import type { TextKey } from "../texts/table";
import { BACKENDS, type ProfileForm } from "./profiles/logic";
import { createProfilesView, type ProfilesState } from "./profiles/state";
import { TextField } from "./common/TextField";
import { ViewError } from "./common/ViewError";
import "./setup.css";

type TextName = "id" | "name" | "threads" | "vram" | "ram" | "buildFlags" | "runtimeArgs";
type CheckField = "offload" | "vaeCpu" | "vaeTiling";

function FormText({ s, field, label, mode }: { s: ProfilesState; field: TextName; label: TextKey; mode?: "numeric" | "decimal" }) {
  return (
    <TextField
      label={t(label)}
      mode={mode}
      value={s.editing.value!.form[field]}
      onInput={(v) => s.change({ [field]: v } as Partial<ProfileForm>)}
    />
  );
}

function Check({ s, field, label }: { s: ProfilesState; field: CheckField; label: TextKey }) {
  return (
    <label class="check">
      <input
        type="checkbox"
        checked={s.editing.value!.form[field]}
        onChange={(e) => s.change({ [field]: e.currentTarget.checked } as Partial<ProfileForm>)}
      />
      <span>{t(label)}</span>
    </label>
  );
}

function EditDialog({ s }: { s: ProfilesState }) {
  const e = s.editing.value;
  return (
    <Modal open={!!e} onCancel={s.close} labelledBy="prof-title" class="profile-edit">
      {e ? (
        <>
          <h2 id="prof-title">{t("prof.modal.title")}</h2>
          <div class="form-grid">
            <FormText s={s} field="id" label="prof.f.id" />
            <FormText s={s} field="name" label="prof.f.name" />
            <label class="field">
              <span class="label">{t("prof.f.backend")}</span>
              <select value={e.form.backend} onChange={(ev) => s.change({ backend: ev.currentTarget.value })}>
                {[...BACKENDS, ...(BACKENDS.includes(e.form.backend as never) ? [] : [e.form.backend])].map((b) => (
                  <option value={b} key={b}>
                    {b}
                  </option>
                ))}
              </select>
            </label>
            <FormText s={s} field="threads" label="prof.f.threads" mode="numeric" />
            <FormText s={s} field="vram" label="prof.f.vram" mode="decimal" />
            <FormText s={s} field="ram" label="prof.f.ram" mode="decimal" />
          </div>
          <div class="checks">
            <Check s={s} field="offload" label="prof.f.offload" />
            <Check s={s} field="vaeCpu" label="prof.f.vaeCpu" />
            <Check s={s} field="vaeTiling" label="prof.f.vaeTiling" />
          </div>
          <div class="form-grid one">
            <FormText s={s} field="buildFlags" label="prof.f.buildFlags" />
            <FormText s={s} field="runtimeArgs" label="prof.f.runtimeArgs" />
          </div>
          {/* The view's error box lies behind the dialog; its message shows here too. */}
          <ErrorBox text={s.error.value} />
          <div class="actions">
            <button type="button" class="btn" onClick={s.close}>
              {t("prof.cancel")}
            </button>
            <button type="button" class="btn primary" disabled={s.saving.value} onClick={() => void s.save()}>
              {t("prof.save")}
            </button>
          </div>
        </>
      ) : null}
    </Modal>
  );
}

const mark = (on: boolean) => (on ? "✓" : "–");

export function ProfilesView() {
  const s = useMemo(() => createProfilesView({ call, on }, { ask }), []);
  useEffect(() => void s.load(), [s]);
  return (
    <div class="setup-ui profiles-view">
      <ViewHead title={t("prof.title")}>
        <button type="button" class="btn small" onClick={s.create}>
          {t("prof.new")}
        </button>
      </ViewHead>
      <ViewError text={s.error.value} />
      <table class="table">
        <thead>
          <tr>
            <th>{t("prof.col.idName")}</th>
            <th>{t("prof.col.backend")}</th>
            <th class="num">{t("prof.col.vram")}</th>
            <th class="center">{t("prof.col.vaeCpu")}</th>
            <th class="center">{t("prof.col.vaeTiling")}</th>
            <th>{t("models.col.action")}</th>
          </tr>
        </thead>
        <tbody>
          {s.profiles.value.map((p) => (
            <tr key={p.id}>
              <td>
                <div class="strong">{p.id}</div>
                <div class="muted">{p.name}</div>
              </td>
              <td class="mono">{p.backend}</td>
              <td class="num nowrap">{num(p.memory?.vram_gb ?? 0, { max: 1 })} GB</td>
              <td class="center">{mark(!!p.memory?.vae_on_cpu)}</td>
              <td class="center">{mark(!!p.vae_tiling)}</td>
              <td class="actions-cell">
                <button type="button" class="btn small" onClick={() => s.edit(p)}>
                  {t("prof.act.edit")}
                </button>
                <button type="button" class="btn small danger-ghost" onClick={() => void s.remove(p)}>
                  {t("prof.act.delete")}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <EditDialog s={s} />
    </div>
  );
}
