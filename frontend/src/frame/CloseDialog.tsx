import { Modal } from "../components/Modal";
import { t } from "../texts/lang";
import type { FrameState } from "./state";

// Asked when the window is closed while the own server runs.
export function CloseDialog({ frame: f }: { frame: FrameState }) {
  const req = f.closeRequest.value;
  return (
    <Modal open={!!req} onCancel={f.keepOpen} labelledBy="close-title" class="close">
      {req ? (
        <>
          <h2 id="close-title">{t("close.title")}</h2>
          <p>{t("close.text")}</p>
          {req.remoteClients.length ? <p class="recent">{t("close.recent", req.remoteClients.join(", "))}</p> : null}
          <label class="check">
            <input
              type="checkbox"
              checked={f.closeDontAsk.value}
              onChange={(e) => (f.closeDontAsk.value = e.currentTarget.checked)}
            />
            <span>{t("close.dontAsk")}</span>
          </label>
          <div class="actions">
            <button type="button" class="btn" autoFocus onClick={f.keepOpen}>
              {t("close.cancel")}
            </button>
            <button type="button" class="btn danger" onClick={f.confirmQuit}>
              {t("close.quit")}
            </button>
          </div>
        </>
      ) : null}
    </Modal>
  );
}
