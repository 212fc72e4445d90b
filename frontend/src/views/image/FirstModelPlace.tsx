import { t } from "../../texts/lang";

// While no model is downloaded the first-model panel stands here instead of
// the view's inputs and result; until it is in place, this leads to the
// Modelle view.
export function FirstModelPlace({ openModels }: { openModels: () => void }) {
  return (
    <div class="first-model" data-first-model="">
      <button type="button" class="link" onClick={openModels}>
        {t("tab.models")}
      </button>
    </div>
  );
}
