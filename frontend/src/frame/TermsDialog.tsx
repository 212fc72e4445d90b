import { ErrorBox } from "../components/ErrorBox";
import { Modal } from "../components/Modal";
import { lang, t, toggleLang } from "../texts/lang";
import type { TextKey } from "../texts/table";
import { OTHER_LANGUAGE } from "./brand";
import type { FrameState } from "./state";

const POINTS: TextKey[] = ["terms.own", "terms.people", "terms.law", "terms.label", "terms.check", "terms.models"];

// The usage terms at first start: no way out but accepting or quitting.
export function TermsDialog({ frame: f }: { frame: FrameState }) {
  const l = lang.value;
  return (
    <Modal open={f.termsOpen.value} sticky focusSelf labelledBy="terms-title" class="terms">
      <div class="terms-head">
        <h2 id="terms-title">{t("terms.title")}</h2>
        <button type="button" class="btn ghost small" onClick={toggleLang}>
          {OTHER_LANGUAGE[l]}
        </button>
      </div>
      <p>{t("terms.intro")}</p>
      <ul class="bullets">
        {POINTS.map((k) => (
          <li key={k}>{t(k)}</li>
        ))}
      </ul>
      <p class="note">{t("terms.note")}</p>
      <div class="legal-links">
        <button type="button" class="link" onClick={() => f.openLegalFromTerms(`license.${l}`)}>
          {t("terms.license")}
        </button>
        <button type="button" class="link" onClick={() => f.openLegalFromTerms("thirdparty")}>
          {t("terms.thirdparty")}
        </button>
      </div>
      <ErrorBox text={f.termsError.value} />
      <div class="actions">
        <button type="button" class="btn" onClick={f.quitFromTerms}>
          {t("terms.quit")}
        </button>
        <button type="button" class="btn primary" onClick={() => void f.acceptTerms()}>
          {t("terms.accept")}
        </button>
      </div>
    </Modal>
  );
}
