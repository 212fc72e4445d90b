import type { ReadonlySignal } from "@preact/signals";
import { ViewHead } from "../components/ViewHead";
import type { StartImage } from "../frame/state";
import { t } from "../texts/lang";

export interface VideoViewProps {
  serverReady: ReadonlySignal<boolean>;
  runningModel: ReadonlySignal<string>;
  // A picture handed over by the Bild view, to become the start picture.
  startImage: ReadonlySignal<StartImage | null>;
}

export function VideoView(_props: VideoViewProps) {
  return (
    <>
      <ViewHead title={t("tab.video")} />
    </>
  );
}
