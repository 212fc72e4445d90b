import { ViewHead } from "../components/ViewHead";
import { t } from "../texts/lang";

export function SettingsView() {
  return (
    <>
      <ViewHead title={t("tab.settings")} />
    </>
  );
}
