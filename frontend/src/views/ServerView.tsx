import { ViewHead } from "../components/ViewHead";
import { t } from "../texts/lang";

export function ServerView() {
  return (
    <>
      <ViewHead title={t("tab.server")} />
    </>
  );
}
