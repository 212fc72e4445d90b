import { ViewHead } from "../components/ViewHead";
import { t } from "../texts/lang";

export function ProfilesView() {
  return (
    <>
      <ViewHead title={t("tab.profiles")} />
    </>
  );
}
