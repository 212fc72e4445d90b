// The way from a "download" button to a started download: the plan, the free
// space, the licence consent, repositories that need access, and the start.
// The consent is given here only; the native side starts by id.
import { call } from "../../bridge/bridge";
import type { DownloadPlan, ModelInfo } from "../../bridge/types";
import { ask } from "../../frame/ask";
import { lang, num, t } from "../../texts/lang";

const HF_SITE = "https://huggingface.co/";

export const gb = (bytes: number) => num(bytes / 1e9, { min: 1, max: 1 });

// A blocked repository is named without the site's own address.
export function repoName(address: string): string {
  return address.startsWith(HF_SITE) ? address.slice(HF_SITE.length) : address;
}

// The licence text in the page language, else the English one.
export function licenceText(text: Record<string, string> | null | undefined, l: string): string {
  return text?.[l] ?? text?.en ?? "";
}

function askAccess(plan: DownloadPlan): Promise<boolean> {
  return ask({
    title: () => t("lic.blockedTitle"),
    text: () => t("lic.blockedText"),
    ok: () => t("lic.retry"),
    links: plan.blocked.map((url) => ({ text: repoName(url), url })),
  });
}

// True when a download was started; false when the user declined. Fails with
// the space message or the message of a failed call.
export async function downloadModel(m: ModelInfo): Promise<boolean> {
  let plan = await call("GetDownloadPlan", m.id);
  if (!plan.enough) throw new Error(t("switch.noSpace", gb(plan.missingBytes), gb(plan.freeBytes)));

  const missing = plan.missingBytes;
  const text = () => t("switch.loadText", m.name, gb(missing));
  const lic = m.license;
  const yes = lic
    ? await ask({
        title: () => t("lic.title"),
        text: () => `${text()}\n\n${licenceText(lic.text, lang.value)}`,
        ok: () => t("lic.accept"),
        links: [{ text: () => t("lic.read", lic.name), url: lic.url }],
      })
    : await ask({ title: () => t("switch.loadTitle"), text, ok: () => t("models.act.download") });
  if (!yes) return false;

  while (plan.blocked.length > 0) {
    if (!(await askAccess(plan))) return false;
    plan = await call("GetDownloadPlan", m.id);
  }
  await call("StartDownload", m.id);
  return true;
}
