import { lang } from "../texts/lang";
import { MAKER_SITE, PANEL_TITLE } from "./brand";
import type { FrameState } from "./state";

export function Footer({ frame: f }: { frame: FrameState }) {
  return (
    <footer class="footer">
      <div class="footer-left">
        <button type="button" class="link" title={MAKER_SITE.url} onClick={() => f.openURL(MAKER_SITE.url)}>
          {MAKER_SITE.text}
        </button>
        <span class="dot">·</span>
        <button type="button" class="link" onClick={() => f.openLegal(`license.${lang.value}`)}>
          MIT License
        </button>
        <span class="dot">·</span>
        <span>{PANEL_TITLE}</span>
      </div>
      <div class="footer-right">v{f.version.value}</div>
    </footer>
  );
}
