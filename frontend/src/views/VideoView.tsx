import type { ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { ViewHead } from "../components/ViewHead";
import type { StartImage } from "../frame/state";
import { t } from "../texts/lang";
import "./generate.css";
import type { TextKey } from "../texts/table";
import { VIDEO_MAX_STEPS } from "./blocks/fields";
import { SeedField, SelectField, SendRow, StepsField } from "./blocks/Fields";
import { ModelSwitcher } from "./blocks/ModelSwitcher";
import { UsagePeak } from "./blocks/ResultParts";
import { SourcePicker } from "./blocks/SourcePicker";
import { barPercent, LONG_SECONDS, lengths, PRESETS, stageKey, timeText, VIDEO_ASPECTS, type VideoAspect, type VideoPreset } from "./video/logic";
import { Player } from "./video/Player";
import { createVideoStore, type VideoStore } from "./video/store";

export interface VideoViewProps {
  serverReady: ReadonlySignal<boolean>;
  runningModel: ReadonlySignal<string>;
  // A picture handed over by the Bild view, to become the start picture.
  startImage: ReadonlySignal<StartImage | null>;
  // Whether this view is the one shown.
  active: ReadonlySignal<boolean>;
}

const PRESET_KEYS: Record<VideoPreset, TextKey> = {
  full: "vid.size.full",
  draft: "vid.size.draft",
  small: "vid.size.small",
};
const ASPECT_KEYS: Record<VideoAspect, TextKey> = {
  "16:9": "gen.aspect.16_9",
  "9:16": "gen.aspect.9_16",
  "1:1": "gen.aspect.1_1",
};

function ModelArea({ s, serverReady, runningModel }: { s: VideoStore; serverReady: ReadonlySignal<boolean>; runningModel: ReadonlySignal<string> }) {
  const catalog = s.catalog.value;
  const running = runningModel.value;
  const reload = () => void s.readModels();
  if (catalog.length > 0 && !s.isVideo.value && (serverReady.value || !running)) {
    return <ModelSwitcher kind="video" catalog={catalog} heading={t("vid.needModel")} onReload={reload} />;
  }
  if (serverReady.value) {
    const e = s.entry.value;
    if (!e || !s.isVideo.value || catalog.filter((m) => m.video).length < 2) return null;
    return (
      <ModelSwitcher
        kind="video"
        catalog={catalog}
        heading={t("vid.running", e.name)}
        current={e.id}
        disabled={s.running.value}
        onReload={reload}
      />
    );
  }
  return <p class="note amber">{t("gen.serverStarting")}</p>;
}

function SoundSetup({ s }: { s: VideoStore }) {
  if (!s.needsSound.value) return null;
  return (
    <div class="sound-setup">
      <span>{t("vid.noSound")}</span>
      <button type="button" class="btn small" disabled={s.running.value || s.soundBusy.value} onClick={() => void s.setUpSound()}>
        {s.soundBusy.value ? t("switch.busy") : t("ff.how")}
      </button>
    </div>
  );
}

function Controls({ s, serverReady, active }: { s: VideoStore; serverReady: ReadonlySignal<boolean>; active: ReadonlySignal<boolean> }) {
  const size = s.size.value;
  const secs = s.seconds.value;
  const running = s.running.value;
  const hasStart = s.startPicture.value.length > 0;
  const blocked = running || !serverReady.value || !s.isVideo.value || s.motion.value.trim() === "";
  return (
    <div class="gen-inputs">
      <div class="field">
        <span class="field-label" title={t("vid.startTitle")}>
          {t("vid.start")}
        </span>
        <SourcePicker max={1} pictures={s.startPicture} active={active} />
      </div>
      <label class="field">
        <span class="field-label">{t("vid.prompt")}</span>
        <textarea rows={3} placeholder={t("vid.placeholder")} value={s.motion.value} onInput={(e) => (s.motion.value = e.currentTarget.value)} />
      </label>
      <div class="field-row">
        <SelectField
          label={t("vid.length")}
          value={String(secs)}
          choices={lengths(s.spec.value).map((l) => ({ value: String(l.seconds), label: t("vid.seconds", l.seconds, l.frames) }))}
          onChange={(v) => (s.seconds.value = Number(v))}
        />
        <SelectField
          label={t("vid.size")}
          value={s.preset.value}
          choices={PRESETS.map((p) => ({ value: p, label: t(PRESET_KEYS[p]) }))}
          onChange={(v) => (s.preset.value = v as VideoPreset)}
        />
      </div>
      <div class="field-row">
        {hasStart ? null : (
          <SelectField
            label={t("gen.aspect")}
            value={s.aspect.value}
            choices={VIDEO_ASPECTS.map((a) => ({ value: a, label: t(ASPECT_KEYS[a]) }))}
            onChange={(v) => (s.aspect.value = v as VideoAspect)}
          />
        )}
        <span class="size-text">
          {size.w}×{size.h} px
        </span>
      </div>
      {secs > LONG_SECONDS ? (
        <p class="note">
          {t("vid.long")}
          {s.preset.value === "small" ? "" : ` ${t("vid.longSmall")}`}
        </p>
      ) : null}
      <div class="field-row">
        {s.fixedSteps.value ? null : <StepsField value={s.steps} max={VIDEO_MAX_STEPS} />}
        <SeedField id="vid-seed" value={s.seed} />
      </div>
      <SendRow
        label={running ? t("vid.busy") : t("vid.go")}
        disabled={blocked}
        running={running}
        error={s.error.value}
        onSend={() => void s.send()}
        onCancel={s.cancel}
      />
    </div>
  );
}

function Progress({ s }: { s: VideoStore }) {
  if (!s.running.value) return null;
  const p = s.progress.value;
  return (
    <div class="job" role="status">
      <div class="progress sampling">
        <div class="progress-text">
          <span>{t(stageKey(p?.stage))}</span>
          {/* Stages without a count carry no time either: the engine does not report one for them. */}
          {p && p.total > 0 ? (
            <span class="num">
              {p.completed}/{p.total} · {timeText(p.elapsedMs)}
            </span>
          ) : null}
        </div>
        {p && p.total > 0 ? (
          <span class="bar" aria-hidden="true">
            <span style={{ width: `${barPercent(p.completed, p.total)}%` }} />
          </span>
        ) : null}
      </div>
      <p class="hint">{t("vid.patience")}</p>
    </div>
  );
}

export function VideoView(props: VideoViewProps) {
  const s = useMemo(() => createVideoStore({ runningModel: props.runningModel, startImage: props.startImage }), []);
  useEffect(() => s.start(), []);
  const last = s.lastRun.value;
  const cancelled = s.cancelledMs.value;
  return (
    <div class="gen">
      <ViewHead title={t("vid.title")}>
        {last ? (
          <span class="last-run">
            {t("vid.lastRun", timeText(last.elapsedMs))}
            <UsagePeak usage={last.usage} />
          </span>
        ) : null}
      </ViewHead>
      <ModelArea s={s} serverReady={props.serverReady} runningModel={props.runningModel} />
      <SoundSetup s={s} />
      <div class="gen-grid">
        <Controls s={s} serverReady={props.serverReady} active={props.active} />
        <div class="gen-output">
          <Progress s={s} />
          {cancelled !== null ? <p class="note amber">{t("vid.cancelled", timeText(cancelled))}</p> : null}
          <Player s={s} />
        </div>
      </div>
    </div>
  );
}
