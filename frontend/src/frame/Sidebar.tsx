import type { ComponentChildren } from "preact";
import { FilmIcon, PictureIcon, PowerIcon, SlidersIcon } from "../components/icons";
import { lang, t, toggleLang } from "../texts/lang";
import { SWITCH_TITLE } from "./brand";
import { isSetupView } from "./logic";
import type { FrameState } from "./state";

function SideButton(props: {
  icon: ComponentChildren;
  label: string;
  active?: boolean;
  class?: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      class={`side-btn${props.class ? ` ${props.class}` : ""}`}
      aria-current={props.active ? "page" : undefined}
      onClick={props.onClick}
    >
      {props.icon}
      <span>{props.label}</span>
    </button>
  );
}

export function Sidebar({ frame: f }: { frame: FrameState }) {
  const v = f.view.value;
  const l = lang.value;
  return (
    <nav class="sidebar" aria-label="VELK SD">
      <SideButton icon={<PictureIcon />} label={t("tab.generate")} active={v === "image"} onClick={() => f.show("image")} />
      <SideButton icon={<FilmIcon />} label={t("tab.video")} active={v === "video"} onClick={() => f.show("video")} />
      <div class="sidebar-space" />
      <SideButton icon={<SlidersIcon />} label={t("tab.setup")} active={isSetupView(v)} onClick={f.showSetup} />
      <button type="button" class="lang-switch" title={SWITCH_TITLE[l]} onClick={toggleLang}>
        <span class={l === "de" ? "on" : undefined}>DE</span>
        <span class="slash">/</span>
        <span class={l === "en" ? "on" : undefined}>EN</span>
      </button>
      <SideButton icon={<PowerIcon />} label={t("close.quit")} class="quit" onClick={f.quit} />
    </nav>
  );
}
