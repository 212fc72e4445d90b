import { useEffect, useMemo } from "preact/hooks";
import { call, on } from "../bridge/bridge";
import type { Paths } from "../bridge/types";
import { ViewHead } from "../components/ViewHead";
import { t } from "../texts/lang";
import type { TextKey } from "../texts/table";
import { withCurrent } from "./common/settings";
import { folderOf, LOG_LEVELS } from "./settings/logic";
import { createSettingsView, type SettingsState } from "./settings/state";
import { TextField } from "./common/TextField";
import { ViewError } from "./common/ViewError";
import "./setup.css";

// Where a user creates a Hugging Face access token.
const HF_TOKENS_PAGE = "https://huggingface.co/settings/tokens";

const PATH_ROWS: { key: keyof Paths; label: TextKey }[] = [
  { key: "install", label: "set.pathInstall" },
  { key: "models", label: "set.pathModels" },
  { key: "output", label: "set.pathOutput" },
  { key: "requests", label: "set.pathRequests" },
  { key: "settings", label: "set.pathSettings" },
  { key: "logs", label: "set.pathLogs" },
];

function PathRows({ s, paths }: { s: SettingsState; paths: Paths }) {
  return (
    <div class="path-rows">
      {PATH_ROWS.map(({ key, label }) => {
        const path = paths[key];
        // The settings row names a file; its folder is what opens.
        const folder = key === "settings" ? folderOf(path) : path;
        return (
          <div class="path-row" key={key}>
            <span class="label">{t(label)}</span>
            <span class="mono ellipsis" title={path}>
              {path}
            </span>
            <button type="button" class="btn small" disabled={!folder} onClick={() => s.openPath(folder)}>
              {t("set.open")}
            </button>
          </div>
        );
      })}
    </div>
  );
}

export function SettingsView() {
  const s = useMemo(() => createSettingsView({ call, on }), []);
  useEffect(() => void s.load(), [s]);
  const settings = s.settings.value;
  const paths = s.paths.value;
  const open = s.advanced.value;
  return (
    <div class="setup-ui settings-view">
      <ViewHead title={t("set.title")} />
      {!settings ? (
        <>
          <ViewError text={s.error.value} />
          <p class="muted">{t("set.loading")}</p>
        </>
      ) : (
        <>
          <section class="card">
            <h2>{t("set.paths")}</h2>
            {paths ? <PathRows s={s} paths={paths} /> : null}
            <p class="muted small">{t("set.pathsNote")}</p>
          </section>
          <section class="card">
            <label class="field">
              <span class="label">{t("set.hfToken")}</span>
              <input
                type="password"
                autocomplete="off"
                spellcheck={false}
                value={s.token.value}
                onInput={(e) => (s.token.value = e.currentTarget.value)}
              />
            </label>
            <p class="muted small">{t("set.hfNote")}</p>
            <button type="button" class="link" title={HF_TOKENS_PAGE} onClick={() => s.openURL(HF_TOKENS_PAGE)}>
              {t("set.hfLink")} →
            </button>
          </section>
          <section class="card">
            <button type="button" class="toggle" aria-expanded={open} onClick={() => (s.advanced.value = !open)}>
              <span class="tri">{open ? "▾" : "▸"}</span> {t("set.advanced")}
            </button>
            {open ? (
              <div class="advanced">
                <TextField
                  class="short"
                  label={t("set.sdPort")}
                  mode="numeric"
                  value={s.port.value}
                  onInput={(v) => (s.port.value = v)}
                />
                <p class="muted small">{t("set.sdPortNote")}</p>
                <label class="field short">
                  <span class="label">{t("set.logLevel")}</span>
                  <select value={s.logLevel.value} onChange={(e) => (s.logLevel.value = e.currentTarget.value)}>
                    {withCurrent(
                      LOG_LEVELS.map((v) => ({ value: v })),
                      s.logLevel.value,
                      (v) => ({ value: v }),
                    ).map(({ value }) => (
                      <option value={value} key={value}>
                        {value}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
            ) : null}
          </section>
          <ViewError text={s.error.value} />
          <div class="row">
            <button type="button" class="btn primary" onClick={() => void s.save()}>
              {t("set.save")}
            </button>
            {s.saved.value ? <span class="green-text">{t("set.saved")}</span> : null}
          </div>
        </>
      )}
    </div>
  );
}
