import type { ReadonlySignal } from "@preact/signals";
import { ViewHead } from "../components/ViewHead";
import { t } from "../texts/lang";

export interface ModelsViewProps {
  firstModel: ReadonlySignal<boolean>;
}

export function ModelsView(_props: ModelsViewProps) {
  return (
    <>
      <ViewHead title={t("tab.models")} />
    </>
  );
}
