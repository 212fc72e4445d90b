import type { Signal } from "@preact/signals";
import { ErrorBox } from "../../components/ErrorBox";
import { t } from "../../texts/lang";
import { diceSeed } from "./fields";

// The steps field: empty sends the model's default.
export function StepsField({ value, max }: { value: Signal<string>; max: number }) {
  return (
    <label class="field">
      <span class="field-label">{t("gen.steps")}</span>
      <input
        type="number"
        min={0}
        max={max}
        step={1}
        inputMode="numeric"
        placeholder={t("gen.stepsAuto")}
        title={t("gen.stepsTitle")}
        value={value.value}
        onInput={(e) => (value.value = e.currentTarget.value)}
      />
    </label>
  );
}

// The seed field: empty draws a new seed each time. With tools, a button
// inside the field clears a set seed and a dice sets a fixed one.
export function SeedField({ id, value, tools }: { id: string; value: Signal<string>; tools?: boolean }) {
  const set = value.value.trim() !== "";
  return (
    <div class="field">
      <label class="field-label" for={id}>
        {t("gen.seed")}
      </label>
      <div class="seed-row">
        <span class="seed-box">
          <input
            id={id}
            type="number"
            min={0}
            step={1}
            inputMode="numeric"
            placeholder={t("gen.seedAuto")}
            title={t("gen.seedTitle")}
            value={value.value}
            onInput={(e) => (value.value = e.currentTarget.value)}
          />
          {tools && set ? (
            <button type="button" class="seed-clear" title={t("gen.random")} aria-label={t("gen.random")} onClick={() => (value.value = "")}>
              ×
            </button>
          ) : null}
        </span>
        {tools ? (
          <button type="button" class="btn dice" title={t("gen.dice")} aria-label={t("gen.dice")} onClick={() => (value.value = String(diceSeed()))}>
            ⚄
          </button>
        ) : null}
      </div>
    </div>
  );
}

export interface Choice {
  value: string;
  label: string;
}

// A labelled selector.
export function SelectField({ label, value, choices, onChange }: { label: string; value: string; choices: Choice[]; onChange: (v: string) => void }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}

interface SendRowProps {
  label: string;
  disabled: boolean;
  // Why sending is not possible yet, as the button's tooltip.
  title?: string;
  running: boolean;
  error: string;
  onSend: () => void;
  onCancel: () => void;
}

// The send button, "Abbrechen" while the job runs, and the view's error box.
export function SendRow({ label, disabled, title, running, error, onSend, onCancel }: SendRowProps) {
  return (
    <>
      <div class="send-row">
        <button type="button" class="btn primary send" disabled={disabled} title={title || undefined} onClick={onSend}>
          {label}
        </button>
        {running ? (
          <button type="button" class="btn" onClick={onCancel}>
            {t("gen.cancel")}
          </button>
        ) : null}
      </div>
      <ErrorBox text={error} />
    </>
  );
}
