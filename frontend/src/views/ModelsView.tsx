import type { ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { call, on } from "../bridge/bridge";
import type { ModelInfo } from "../bridge/types";
import { ViewHead } from "../components/ViewHead";
import { ask } from "../frame/ask";
import { lang, t } from "../texts/lang";
import { Bar } from "./common/Bar";
import { FirstModelPanel } from "./models/FirstModelPanel";
import { argLabels, byteSize, catalogueSize, isTuned, modelStatus, percent } from "./models/logic";
import { createModelsView, type ModelsState } from "./models/state";
import { TuningDialog } from "./models/TuningDialog";
import { ViewError } from "./common/ViewError";
import "./setup.css";

export interface ModelsViewProps {
  firstModel: ReadonlySignal<boolean>;
}

function NameCell({ m }: { m: ModelInfo }) {
  const labels = argLabels(m.defaultArgs, lang.value);
  return (
    <td>
      <div class="model-name">
        <span>{m.name}</span>
        {!m.enabled ? (
          <span class="badge" title={m.note || undefined}>
            {t("models.notRecommended")}
          </span>
        ) : null}
        {isTuned(m.tuning) ? <span class="badge accent">{t("tune.badge")}</span> : null}
        {m.requiresToken ? (
          <span class="badge amber" title={t("mod.needsTokenHint")}>
            {t("mod.needsToken")}
          </span>
        ) : null}
      </div>
      <div class="mono faint">{m.id}</div>
      {labels.length ? (
        <div class="defaults" title={`${t("models.defaultsTitle")}\n${m.defaultArgs.join(" ")}`}>
          {t("models.defaults")} {labels.join(" · ")}
        </div>
      ) : null}
      {m.note ? <div class="note-line">{m.note}</div> : null}
    </td>
  );
}

function StatusCell({ m, s }: { m: ModelInfo; s: ModelsState }) {
  const st = modelStatus(m, s.progress.value[m.id]);
  const l = lang.value;
  switch (st.kind) {
    case "waiting":
      return (
        <td title={t("models.s.waitingHint")}>
          <div class="ellipsis">{st.file}</div>
          <div class="amber-text">{t("models.s.waiting")}</div>
        </td>
      );
    case "downloading":
      return (
        <td>
          <div class="ellipsis">{st.file || "..."}</div>
          <Bar value={percent(st.downloaded, st.total)} />
          <div class="small muted nowrap">
            {byteSize(l, st.downloaded)} / {byteSize(l, st.total)} – {percent(st.downloaded, st.total)}%
          </div>
        </td>
      );
    case "downloaded":
      return <td class="green-text">{t("models.s.downloaded")}</td>;
    case "partial":
      return <td class="amber-text">{t("models.s.partial", st.have, st.of)}</td>;
    case "missing":
      return <td class="muted">{t("models.s.missing")}</td>;
  }
}

function ActionCell({ m, s }: { m: ModelInfo; s: ModelsState }) {
  const busy = s.busy.value;
  if (m.downloading || m.id in s.progress.value) {
    return (
      <td class="actions-cell">
        <button type="button" class="btn small" onClick={() => s.cancelDownload(m.id)}>
          {t("models.act.cancel")}
        </button>
      </td>
    );
  }
  if (m.downloaded) {
    return (
      <td class="actions-cell">
        <button type="button" class="btn small" onClick={() => s.openTuning(m)}>
          {t("tune.act")}
        </button>
        <button type="button" class="btn small danger-ghost" disabled={busy} onClick={() => void s.remove(m)}>
          {t("models.act.delete")}
        </button>
      </td>
    );
  }
  return (
    <td class="actions-cell">
      <button type="button" class="btn small primary" disabled={busy} onClick={() => void s.startDownload(m)}>
        {t("models.act.download")}
      </button>
    </td>
  );
}

export function ModelsView({ firstModel }: ModelsViewProps) {
  const s = useMemo(() => createModelsView({ call, on }, { ask }), []);
  useEffect(() => s.start(), [s]);
  const rows = s.shown.value;
  const hidden = s.hiddenCount.value;
  const tuning = s.tuning.value;
  return (
    <div class="setup-ui models-view">
      <ViewHead title={t("models.title")}>
        {hidden > 0 || s.showAll.value ? (
          <button type="button" class="link" onClick={s.toggleShowAll}>
            {s.showAll.value ? t("models.hideOthers") : t("models.showOthers", hidden)}
          </button>
        ) : null}
        <button type="button" class="btn small" disabled={s.busy.value} onClick={() => void s.reload()}>
          {t("models.refresh")}
        </button>
      </ViewHead>
      <ViewError text={s.error.value} />
      {firstModel.value ? (
        <>
          <FirstModelPanel />
          <p class="or-other">{t("models.orOther")}</p>
        </>
      ) : null}
      {s.tuningLater.value ? <div class="box amber">{t("tune.later", s.tuningLater.value)}</div> : null}
      <table class="table">
        <thead>
          <tr>
            <th>{t("models.col.model")}</th>
            <th class="num">{t("models.col.size")}</th>
            <th>{t("models.col.status")}</th>
            <th>{t("models.col.action")}</th>
          </tr>
        </thead>
        <tbody>
          {s.models.value.length === 0 ? (
            <tr>
              <td colSpan={4} class="muted">
                {t("models.empty")}
              </td>
            </tr>
          ) : (
            rows.map((m) => (
              <tr key={m.id}>
                <NameCell m={m} />
                <td class="num nowrap">{catalogueSize(m.sizeGB)}</td>
                <StatusCell m={m} s={s} />
                <ActionCell m={m} s={s} />
              </tr>
            ))
          )}
        </tbody>
      </table>
      {tuning ? <TuningDialog model={tuning} onClose={s.closeTuning} /> : null}
    </div>
  );
}
