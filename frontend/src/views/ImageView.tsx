import type { ReadonlySignal } from "@preact/signals";
import { ViewHead } from "../components/ViewHead";
import type { StartImage } from "../frame/state";
import { t } from "../texts/lang";

export interface ImageViewProps {
  serverReady: ReadonlySignal<boolean>;
  runningModel: ReadonlySignal<string>;
  firstModel: ReadonlySignal<boolean>;
  // Shows the Modelle view (the first-model panel's "other model" link).
  openModels: () => void;
  // Hands a picture to the Video view and shows it.
  animate: (img: StartImage) => void;
}

export function ImageView(_props: ImageViewProps) {
  return (
    <>
      <ViewHead title={t("tab.generate")} />
    </>
  );
}
