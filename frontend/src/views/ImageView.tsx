import type { ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { ViewHead } from "../components/ViewHead";
import type { StartImage } from "../frame/state";
import { t } from "../texts/lang";
import "./generate.css";
import { ModelSwitcher } from "./blocks/ModelSwitcher";
import { UsagePeak } from "./blocks/ResultParts";
import { Inputs } from "./image/Inputs";
import { Output } from "./image/Output";
import { createImageStore, type ImageResult, type ImageStore } from "./image/store";

export interface ImageViewProps {
  serverReady: ReadonlySignal<boolean>;
  runningModel: ReadonlySignal<string>;
  // Whether this view is the one shown.
  active: ReadonlySignal<boolean>;
  // Hands a picture to the Video view and shows it.
  animate: (img: StartImage) => void;
}

// The header's line on the last picture: size, time, bytes and the usage peak.
// The seconds are written with a decimal point in both languages.
export function LastRun({ r }: { r: ImageResult }) {
  return (
    <span class="last-run">
      {t("gen.lastRun", r.w, r.h, (r.elapsedMs / 1000).toFixed(1), Math.round(r.bytes / 1024))}
      <UsagePeak usage={r.usage} />
    </span>
  );
}

function ModelArea({ s, serverReady }: { s: ImageStore; serverReady: ReadonlySignal<boolean> }) {
  if (!serverReady.value) return <p class="note amber">{t("gen.serverStarting")}</p>;
  if (s.model.value?.video) {
    return <ModelSwitcher kind="image" catalog={s.catalog.value} heading={t("gen.videoModel")} onReload={() => void s.readModels()} />;
  }
  return null;
}

export function ImageView(props: ImageViewProps) {
  const s = useMemo(() => createImageStore({ runningModel: props.runningModel }), []);
  useEffect(() => s.start(), []);

  const r = s.result.value;
  return (
    <div class="gen">
      <ViewHead title={t("gen.title")}>{r ? <LastRun r={r} /> : null}</ViewHead>
      <ModelArea s={s} serverReady={props.serverReady} />
      <div class="gen-grid">
        <Inputs s={s} serverReady={props.serverReady} active={props.active} />
        <Output s={s} animate={props.animate} />
      </div>
    </div>
  );
}
