import { useState } from "preact/hooks";
import { call } from "../../bridge/bridge";
import type { ModelInfo, Tuning } from "../../bridge/types";
import { ErrorBox } from "../../components/ErrorBox";
import { Modal } from "../../components/Modal";
import { t } from "../../texts/lang";
import type { TextKey } from "../../texts/table";
import { TUNING_KEYS, type TuningKey } from "./logic";

const FIELDS: Record<TuningKey, { label: TextKey; hint: TextKey; choices: [string, TextKey][] }> = {
  vae: { label: "tune.vae", hint: "tune.vae.hint", choices: [["gpu", "tune.v.gpu"], ["cpu", "tune.v.cpu"]] },
  text_encoder: {
    label: "tune.text_encoder",
    hint: "tune.text_encoder.hint",
    choices: [["gpu", "tune.v.gpu"], ["cpu", "tune.v.cpu"]],
  },
  vae_tiling: { label: "tune.vae_tiling", hint: "tune.vae_tiling.hint", choices: [["on", "tune.v.on"], ["off", "tune.v.off"]] },
  offload: { label: "tune.offload", hint: "tune.offload.hint", choices: [["on", "tune.v.on"], ["off", "tune.v.off"]] },
};

function valueLabel(key: TuningKey, value: string | undefined): string {
  const c = FIELDS[key].choices.find(([v]) => v === value);
  return c ? t(c[1]) : (value ?? "");
}

function valuesOf(tuning: Tuning | null | undefined): Record<TuningKey, string> {
  return {
    vae: tuning?.vae ?? "",
    text_encoder: tuning?.text_encoder ?? "",
    vae_tiling: tuning?.vae_tiling ?? "",
    offload: tuning?.offload ?? "",
  };
}

// The per-model tuning. onClose gets the note to leave in the view: the
// model's name when the change waits for the next load, else null.
export function TuningDialog({ model, onClose }: { model: ModelInfo; onClose: (later: string | null) => void }) {
  const [values, setValues] = useState(() => valuesOf(model.tuning));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const anySet = TUNING_KEYS.some((k) => values[k] !== "");

  async function save() {
    setSaving(true);
    setError("");
    try {
      const now = await call("SaveTuning", model.id, { ...values });
      onClose(now ? null : model.name);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setSaving(false);
    }
  }

  return (
    <Modal open onCancel={() => onClose(null)} labelledBy="tune-title" class="tuning">
      <h2 id="tune-title">{t("tune.title", model.name)}</h2>
      <p>{t("tune.text")}</p>
      <div class="tune-fields">
        {TUNING_KEYS.map((k) => {
          const f = FIELDS[k];
          return (
            <label class="field" key={k}>
              <span class="label">{t(f.label)}</span>
              <select value={values[k]} onChange={(e) => setValues({ ...values, [k]: e.currentTarget.value })}>
                <option value="">{t("tune.default", valueLabel(k, model.tuningDefault?.[k]))}</option>
                {f.choices.map(([v, label]) => (
                  <option value={v} key={v}>
                    {t(label)}
                  </option>
                ))}
              </select>
              <span class="hint">{t(f.hint)}</span>
            </label>
          );
        })}
      </div>
      <ErrorBox text={error} />
      <div class="actions">
        <button type="button" class="btn ghost push-left" disabled={!anySet} onClick={() => setValues(valuesOf(null))}>
          {t("tune.reset")}
        </button>
        <button type="button" class="btn" onClick={() => onClose(null)}>
          {t("ask.cancel")}
        </button>
        <button type="button" class="btn primary" disabled={saving} onClick={() => void save()}>
          {t("prof.save")}
        </button>
      </div>
    </Modal>
  );
}
