import { computed } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useMemo } from "preact/hooks";
import { ImageView } from "../views/ImageView";
import { FirstModelPanel } from "../views/models/FirstModelPanel";
import { ModelsView } from "../views/ModelsView";
import { ProfilesView } from "../views/ProfilesView";
import { ServerView } from "../views/ServerView";
import { SettingsView } from "../views/SettingsView";
import { VideoView } from "../views/VideoView";
import { AskDialog } from "./AskDialog";
import { CloseDialog } from "./CloseDialog";
import { Footer } from "./Footer";
import { isSetupView, type ViewId } from "./logic";
import { SetupTabs } from "./SetupTabs";
import { Sidebar } from "./Sidebar";
import type { FrameState } from "./state";
import { TermsDialog } from "./TermsDialog";

// Every view is created once and only hidden, so that its inputs, results and
// running jobs survive switching.
function ViewSlot({ id, active, children }: { id: ViewId; active: ViewId; children: ComponentChildren }) {
  return (
    <section class="view" data-view={id} hidden={id !== active}>
      {children}
    </section>
  );
}

export function Frame({ frame: f }: { frame: FrameState }) {
  // Pastes, window drops and the delete key act on the view the user sees; the
  // Bild view is out of sight while the first-model panel stands in its place.
  const imageActive = useMemo(() => computed(() => f.view.value === "image" && !f.firstModel.value), [f]);
  const videoActive = useMemo(() => computed(() => f.view.value === "video"), [f]);
  const v = f.view.value;
  return (
    <div class="shell">
      <Sidebar frame={f} />
      <div class="main">
        {isSetupView(v) ? <SetupTabs frame={f} /> : null}
        <main class="content">
          <ViewSlot id="image" active={v}>
            {f.firstModel.value ? <FirstModelPanel onOther={() => f.show("models")} /> : null}
            <div hidden={f.firstModel.value}>
              <ImageView
                serverReady={f.serverReady}
                runningModel={f.runningModel}
                active={imageActive}
                animate={f.animate}
              />
            </div>
          </ViewSlot>
          <ViewSlot id="video" active={v}>
            <VideoView
              serverReady={f.serverReady}
              runningModel={f.runningModel}
              startImage={f.startImage}
              active={videoActive}
            />
          </ViewSlot>
          <ViewSlot id="server" active={v}>
            <ServerView />
          </ViewSlot>
          <ViewSlot id="models" active={v}>
            <ModelsView firstModel={f.firstModel} />
          </ViewSlot>
          <ViewSlot id="profiles" active={v}>
            <ProfilesView />
          </ViewSlot>
          <ViewSlot id="settings" active={v}>
            <SettingsView />
          </ViewSlot>
        </main>
        <Footer frame={f} />
      </div>
      <TermsDialog frame={f} />
      <CloseDialog frame={f} />
      <AskDialog />
    </div>
  );
}
