import { useEffect, useMemo } from "preact/hooks";
import { call, on } from "../../bridge/bridge";
import { ask } from "../../frame/ask";
import { lang, num, show, t } from "../../texts/lang";
import { Bar } from "../common/Bar";
import { createFirstModel, type FirstModelState } from "./firstModel";
import { downloadMinutes, gib, GIB, minutesLeft, percent, shortName } from "./logic";
import "../setup.css";

export interface FirstModelPanelProps {
  // Opens the Modelle view; the Bild view passes it, the Modelle view not.
  onOther?: () => void;
}

function Offer({ s }: { s: FirstModelState }) {
  const m = s.model.value;
  const plan = s.plan.value;
  const l = lang.value;
  const noSpace = plan && !plan.enough && plan.freeBytes >= 0;
  const err = show(s.error.value);
  return (
    <>
      {noSpace ? (
        <div class="box amber">
          {t("first.noSpace", gib(l, plan.missingBytes + GIB), gib(l, plan.freeBytes), plan.modelsDir)}
        </div>
      ) : null}
      {s.phase.value === "error" && err ? <div class="box red">{t("first.failed", err)}</div> : null}
      {s.cancelled.value ? <p class="muted">{t("first.cancelled")}</p> : null}
      {m && plan ? (
        <>
          <button type="button" class="btn primary big" disabled={!!noSpace} onClick={() => void s.begin()}>
            {s.phase.value === "error"
              ? t("first.retry")
              : t("first.start", shortName(m.name), gib(l, plan.missingBytes), downloadMinutes(plan.missingBytes))}
          </button>
          <p class="muted small">{t("first.note")}</p>
        </>
      ) : null}
    </>
  );
}

function Progress({ s }: { s: FirstModelState }) {
  const l = lang.value;
  const done = s.done.value;
  const total = s.total.value;
  const speed = s.speed.value.speed;
  const left = minutesLeft(done, total, speed);
  const file = s.file.value;
  return (
    <div class="first-progress">
      <div class="row spread">
        <span class="ellipsis">{s.waiting.value ? t("first.waiting", file) : t("first.loading", file || "…")}</span>
        {total > 0 ? (
          <span class="nowrap">
            {gib(l, done)} / {gib(l, total)} GB · {percent(done, total)} %
          </span>
        ) : null}
      </div>
      <Bar value={total > 0 ? Math.min(100, (done / total) * 100) : 0} />
      <div class="row muted small">
        {speed > 0 ? <span>{t("first.speed", num(speed / 1048576, { max: 1 }))}</span> : null}
        {left > 0 ? <span>{t("first.eta", left)}</span> : null}
      </div>
      <div class="row">
        <button type="button" class="btn" onClick={s.cancel}>
          {t("first.cancel")}
        </button>
        <span class="muted small">{t("first.keepGoing")}</span>
      </div>
    </div>
  );
}

// Offered in place of the Bild view, and above the Modelle table, while no
// model is downloaded: one button for the recommended first model.
export function FirstModelPanel({ onOther }: FirstModelPanelProps) {
  const s = useMemo(() => createFirstModel({ call, on }, { ask }), []);
  useEffect(() => s.start(), [s]);
  const phase = s.phase.value;
  return (
    <div class="setup-ui first-model">
      <h2>{t("gen.noModel")}</h2>
      <p>{t("first.why")}</p>
      {phase === "loading" ? <p class="muted">{t("first.checking")}</p> : null}
      {phase === "idle" || phase === "error" ? <Offer s={s} /> : null}
      {phase === "downloading" ? <Progress s={s} /> : null}
      {phase === "done" ? <div class="box green">{t("first.done")}</div> : null}
      {onOther && phase !== "downloading" && phase !== "done" ? (
        <button type="button" class="link" onClick={onOther}>
          {t("first.other")}
        </button>
      ) : null}
    </div>
  );
}
