import { call } from "../bridge/bridge";
import { Modal } from "../components/Modal";
import { show, t } from "../texts/lang";
import { answerAsk, asking, type AskLink } from "./ask";

function openLink(l: AskLink): void {
  const done = l.url ? call("OpenURL", l.url) : call("OpenPath", l.path ?? "");
  done.catch(() => {});
}

// The page's one confirmation dialog; ask() fills it.
export function AskDialog() {
  const p = asking.value;
  const req = p?.req;
  return (
    <Modal open={!!req} onCancel={() => answerAsk(false)} labelledBy="ask-title" class="ask">
      {req ? (
        <>
          <h2 id="ask-title">{show(req.title)}</h2>
          <p class="pre">{show(req.text)}</p>
          {req.links?.length ? (
            <ul class="link-list">
              {req.links.map((l, i) => (
                <li key={i}>
                  <button type="button" class="link" title={l.url ?? l.path} onClick={() => openLink(l)}>
                    {show(l.text)}
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
          <div class="actions">
            <button type="button" class="btn" onClick={() => answerAsk(false)}>
              {t("ask.cancel")}
            </button>
            <button type="button" class={req.danger ? "btn danger" : "btn primary"} onClick={() => answerAsk(true)}>
              {show(req.ok)}
            </button>
          </div>
        </>
      ) : null}
    </Modal>
  );
}
