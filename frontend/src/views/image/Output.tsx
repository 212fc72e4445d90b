import { t } from "../../texts/lang";
import type { StartImage } from "../../frame/state";
import { useFitHeight } from "../blocks/fitHeight";
import { ResultActions, SavedLine } from "../blocks/ResultParts";
import { Logo } from "./Logo";
import type { ImageResult, ImageStore } from "./store";

function Progress({ s }: { s: ImageStore }) {
  const job = s.sending.value;
  const p = s.progress.value;
  if (!job) return null;
  const stepText = job.steps > 0 ? t("gen.busySteps", job.steps) : "";
  const fill = p && p.steps > 0 ? Math.min(100, Math.round((p.step / p.steps) * 100)) : 0;
  return (
    <div class="job" role="status">
      <p class="job-line">{t("gen.busyDetailed", job.size.w, job.size.h, stepText)}</p>
      {p ? (
        <div class={`progress ${p.kind === "loading" ? "loading" : "sampling"}`}>
          <div class="progress-text">
            <span>{p.kind === "loading" ? t("gen.progLoading") : t("gen.progSampling")}</span>
            <span class="num">
              {p.step}/{p.steps} · {p.speed}
            </span>
          </div>
          <span class="bar" aria-hidden="true">
            <span style={{ width: `${fill}%` }} />
          </span>
        </div>
      ) : null}
    </div>
  );
}

function Picture({ r, s, animate }: { r: ImageResult; s: ImageStore; animate: (img: StartImage) => void }) {
  const { ref, height } = useFitHeight<HTMLImageElement>([r]);
  return (
    <div class="result">
      <img ref={ref} class="result-picture" src={r.last.url} alt="" style={{ maxHeight: `${height}px` }} />
      <ResultActions
        r={r}
        reveal={() => void s.reveal()}
        keepSeed={s.keepSeed}
        middle={
          <>
            <button type="button" class="btn small" onClick={() => void s.editLast()}>
              {t("edit.again")}
            </button>
            <button type="button" class="btn small" onClick={() => animate({ name: r.last.name, url: r.last.url })}>
              {t("vid.animate")}
            </button>
          </>
        }
      />
      <SavedLine r={r} failed="gen.saveFailed" />
    </div>
  );
}

export function Output({ s, animate }: { s: ImageStore; animate: (img: StartImage) => void }) {
  const r = s.result.value;
  const after = s.cancelledAfter.value;
  return (
    <div class="gen-output">
      <Progress s={s} />
      {after !== null ? <p class="note amber">{t("gen.cancelled", after)}</p> : null}
      {r && s.showResult.value ? (
        <Picture r={r} s={s} animate={animate} />
      ) : s.running.value ? null : (
        <div class="empty">
          <Logo />
          <p>{t("gen.empty")}</p>
        </div>
      )}
    </div>
  );
}
