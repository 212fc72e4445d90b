import { t } from "../texts/lang";
import type { TextKey } from "../texts/table";
import { SETUP_VIEWS, type SetupViewId } from "./logic";
import type { FrameState } from "./state";

const LABELS: Record<SetupViewId, TextKey> = {
  server: "tab.server",
  models: "tab.models",
  profiles: "tab.profiles",
  settings: "tab.settings",
};

export function SetupTabs({ frame: f }: { frame: FrameState }) {
  const v = f.view.value;
  return (
    <div class="tabs" role="tablist">
      {SETUP_VIEWS.map((id) => (
        <button
          type="button"
          role="tab"
          key={id}
          class="tab"
          aria-selected={v === id}
          onClick={() => f.show(id)}
        >
          {t(LABELS[id])}
        </button>
      ))}
    </div>
  );
}
