import type { ReadonlySignal } from "@preact/signals";
import { num, t } from "../../texts/lang";
import type { TextKey } from "../../texts/table";
import { IMAGE_MAX_STEPS } from "../blocks/fields";
import { SeedField, SelectField, SendRow, StepsField } from "../blocks/Fields";
import { SourcePicker } from "../blocks/SourcePicker";
import { LayoutEditor } from "./LayoutEditor";
import type { Mode } from "./model";
import { bigFactor, ASPECTS, type Aspect } from "./sizes";
import { MAX_SOURCES, type ImageStore } from "./store";

const MODE_KEYS: Record<Mode, TextKey> = { prompt: "gen.mode.prompt", layout: "gen.mode.layout", edit: "gen.mode.edit" };
const ASPECT_KEYS: Record<Aspect, TextKey> = {
  source: "gen.aspect.source",
  "1:1": "gen.aspect.1_1",
  "4:3": "gen.aspect.4_3",
  "3:4": "gen.aspect.3_4",
  "16:9": "gen.aspect.16_9",
  "9:16": "gen.aspect.9_16",
};
const EDGE_KEYS: Record<number, TextKey> = {
  512: "gen.base.512",
  768: "gen.base.768",
  1024: "gen.base.1024",
  1440: "gen.base.1440",
  2048: "gen.base.2048",
};

function ModeBar({ s }: { s: ImageStore }) {
  const modes: Mode[] = s.model.value?.layout ? ["prompt", "layout", "edit"] : ["prompt", "edit"];
  return (
    <div class="mode-bar" role="group">
      {modes.map((m) => (
        <button
          key={m}
          type="button"
          class="mode"
          aria-pressed={s.effMode.value === m}
          onClick={() => (s.mode.value = m)}
        >
          {t(MODE_KEYS[m])}
        </button>
      ))}
    </div>
  );
}

function EditInputs({ s, active }: { s: ImageStore; active: ReadonlySignal<boolean> }) {
  const m = s.model.value;
  return (
    <>
      {m && !m.edit ? <p class="note amber">{t("edit.unsupported", s.editNames.value.join(", "))}</p> : null}
      <div class="field">
        <span class="field-label">{t("edit.sources")}</span>
        <SourcePicker max={MAX_SOURCES} pictures={s.sources} active={active} last={s.result.value?.last ?? null} />
      </div>
      <label class="field">
        <span class="field-label">{t("edit.prompt")}</span>
        <textarea
          rows={3}
          placeholder={t("edit.placeholder")}
          value={s.change.value}
          onInput={(e) => (s.change.value = e.currentTarget.value)}
        />
      </label>
    </>
  );
}

function SizeFields({ s }: { s: ImageStore }) {
  const edit = s.effMode.value === "edit";
  const aspects: Aspect[] = edit ? ["source", ...ASPECTS] : [...ASPECTS];
  const target = edit ? s.editAspect : s.aspect;
  const size = s.size.value;
  const factor = bigFactor(s.edgeInUse.value, size);
  return (
    <>
      <div class="field-row">
        <SelectField
          label={t("gen.base")}
          value={String(s.edgeInUse.value)}
          choices={s.offered.value.map((e) => ({ value: String(e), label: t(EDGE_KEYS[e]) }))}
          onChange={(v) => (s.edge.value = Number(v))}
        />
        <SelectField
          label={t("gen.aspect")}
          value={s.aspectInUse.value}
          choices={aspects.map((a) => ({ value: a, label: t(ASPECT_KEYS[a]) }))}
          onChange={(v) => (target.value = v as Aspect)}
        />
        <span class="size-text">
          {size.w}×{size.h} px
        </span>
      </div>
      {factor !== null ? <p class="note">{t("gen.bigNote", num(factor, { max: 1 }))}</p> : null}
    </>
  );
}

export interface InputsProps {
  s: ImageStore;
  serverReady: ReadonlySignal<boolean>;
  active: ReadonlySignal<boolean>;
}

export function Inputs({ s, serverReady, active }: InputsProps) {
  const mode = s.effMode.value;
  const running = s.running.value;
  const blocked = running || !s.ready.value || !serverReady.value || !!s.model.value?.video;
  const findings = mode === "layout" ? s.findings.value.map((f) => t(f.key, f.n ?? "")).join("\n") : undefined;
  return (
    <div class="gen-inputs">
      <ModeBar s={s} />
      {mode === "prompt" ? (
        <label class="field">
          <span class="field-label">{t("gen.prompt")}</span>
          <textarea rows={4} value={s.prompt.value} onInput={(e) => (s.prompt.value = e.currentTarget.value)} />
        </label>
      ) : mode === "layout" ? (
        <LayoutEditor draft={s.draft} out={s.layoutSize} active={active} />
      ) : (
        <EditInputs s={s} active={active} />
      )}
      {s.showNegative.value ? (
        <label class="field">
          <span class="field-label">{t("gen.negative")}</span>
          <input
            type="text"
            placeholder={t("gen.negativeHint")}
            value={s.negative.value}
            onInput={(e) => (s.negative.value = e.currentTarget.value)}
          />
        </label>
      ) : null}
      <SizeFields s={s} />
      <div class="field-row">
        <StepsField value={s.steps} max={IMAGE_MAX_STEPS} />
        <SeedField id="gen-seed" value={s.seed} tools />
      </div>
      <SendRow
        label={running ? t("gen.busy") : mode === "edit" ? t("edit.go") : t("gen.go")}
        disabled={blocked}
        title={findings}
        running={running}
        error={s.error.value}
        onSend={() => void s.send()}
        onCancel={s.cancel}
      />
    </div>
  );
}
