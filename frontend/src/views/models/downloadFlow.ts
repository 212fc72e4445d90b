import { call as bridgeCall } from "../../bridge/bridge";
import type { DownloadPlan, ModelInfo } from "../../bridge/types";
import { ask as pageAsk, type AskRequest } from "../../frame/ask";
import { lang, t } from "../../texts/lang";
import { gb, licenceText, repoLabel } from "./logic";

export interface FlowDeps {
  call: typeof bridgeCall;
  ask: (req: AskRequest) => Promise<boolean>;
}

const pageDeps: FlowDeps = { call: bridgeCall, ask: pageAsk };

// Asks for the licence of a model with terms, else for a plain confirmation.
export function askConsent(model: ModelInfo, missingBytes: number, ask: FlowDeps["ask"]): Promise<boolean> {
  const text = () => t("switch.loadText", model.name, gb(lang.value, missingBytes));
  const licence = model.license;
  if (!licence) return ask({ title: () => t("switch.loadTitle"), text, ok: () => t("models.act.download") });
  return ask({
    title: () => t("lic.title"),
    text: () => [text(), licenceText(licence, lang.value)].filter((s) => s !== "").join("\n\n"),
    links: licence.url ? [{ text: () => t("lic.read", licence.name), url: licence.url }] : [],
    ok: () => t("lic.accept"),
  });
}

// Downloads a model the way a user consents to it: the plan, the space check,
// the licence (or a plain confirmation), access to gated repositories, then the
// start. True when a download was started; false when the user declined.
// Fails with the message of a failed call, or with the space message.
export async function download(model: ModelInfo, deps: FlowDeps = pageDeps): Promise<boolean> {
  const { call, ask } = deps;
  let plan: DownloadPlan = await call("GetDownloadPlan", model.id);
  if (!plan.enough) {
    throw new Error(t("switch.noSpace", gb(lang.value, plan.missingBytes), gb(lang.value, plan.freeBytes)));
  }
  const agreed = await askConsent(model, plan.missingBytes, ask);
  if (!agreed) return false;

  while (plan.blocked.length > 0) {
    const blocked = plan.blocked;
    const retry = await ask({
      title: () => t("lic.blockedTitle"),
      text: () => t("lic.blockedText"),
      links: blocked.map((url) => ({ text: repoLabel(url), url })),
      ok: () => t("lic.retry"),
    });
    if (!retry) return false;
    plan = await call("GetDownloadPlan", model.id);
  }

  await call("StartDownload", model.id);
  return true;
}
