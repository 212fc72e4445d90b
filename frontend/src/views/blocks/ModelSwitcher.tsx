import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { call, on } from "../../bridge/bridge";
import type { DownloadProgress, ModelInfo } from "../../bridge/types";
import { ask } from "../../frame/ask";
import { readStored, STORAGE_KEYS, writeStored } from "../../storage";
import { num, t } from "../../texts/lang";
import { download as downloadModel } from "../models/downloadFlow";
import { message } from "./calls";
import { downloadShown, offer, offersDownload, percent, preselect, type ModelKind } from "./switcher";

export interface ModelSwitcherProps {
  kind: ModelKind;
  catalog: ModelInfo[];
  heading: string;
  // The model running now, when the host names it; the box is then plain.
  current?: string;
  disabled?: boolean;
  // Makes the host read its catalogue again.
  onReload: () => void;
}

const storeKey = (kind: ModelKind) => (kind === "video" ? STORAGE_KEYS.lastVideoModel : STORAGE_KEYS.lastImageModel);

// Switches the server to another downloaded model of the kind, or downloads a
// missing one.
export function ModelSwitcher({ kind, catalog, heading, current, disabled, onReload }: ModelSwitcherProps) {
  const picked = useSignal("");
  const busy = useSignal(false);
  const error = useSignal("");
  const progress = useSignal<Record<string, DownloadProgress>>({});

  const { alternatives, missing } = offer(catalog, kind, current);
  const latest = useRef({ missing, onReload });
  latest.current = { missing, onReload };

  useEffect(() => {
    const forget = (id: string) => {
      const { [id]: _, ...rest } = progress.peek();
      progress.value = rest;
    };
    const offs = [
      on("model:download:progress", (p) => (progress.value = { ...progress.peek(), [p.id]: p })),
      on("model:download:done", ({ id }) => {
        forget(id);
        latest.current.onReload();
      }),
      on("model:download:error", ({ id, error: text }) => {
        if (!latest.current.missing.some((m) => m.id === id)) return;
        error.value = text;
        forget(id);
        latest.current.onReload();
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const choice = preselect(alternatives, picked.value, readStored(storeKey(kind)));

  const run = async (work: () => Promise<void>) => {
    busy.value = true;
    error.value = "";
    try {
      await work();
    } catch (err) {
      error.value = message(err);
    } finally {
      busy.value = false;
    }
  };

  const switchTo = (m: ModelInfo) =>
    run(async () => {
      const active = await call("GetEngineStatus").then(
        (s) => s?.active ?? 0,
        () => 0,
      );
      if (active > 0) {
        const yes = await ask({
          title: () => t("switch.busyTitle"),
          text: () => t("switch.busyText"),
          ok: () => t("switch.go"),
          danger: true,
        });
        if (!yes) return;
      }
      await call("SwitchModel", m.id);
      writeStored(storeKey(kind), m.id);
    });

  const download = (m: ModelInfo) =>
    run(async () => {
      if (await downloadModel(m)) onReload();
    });

  const listMissing = kind === "video" || alternatives.length === 0;
  const rows = listMissing
    ? missing.map((m) => ({ m, shown: downloadShown(m, progress.value[m.id]) })).filter((r) => r.shown || offersDownload(r.m))
    : [];

  return (
    <div class={current ? "switcher" : "switcher attention"}>
      <p class="switcher-head">{heading}</p>
      {choice ? (
        <div class="switcher-row">
          {alternatives.length > 1 ? (
            <select
              aria-label={t("tab.models")}
              value={choice.id}
              onChange={(e) => (picked.value = e.currentTarget.value)}
            >
              {alternatives.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name}
                </option>
              ))}
            </select>
          ) : null}
          <button type="button" class="btn primary" disabled={busy.value || disabled} onClick={() => void switchTo(choice)}>
            {busy.value ? t("switch.busy") : alternatives.length > 1 ? t("switch.go") : t("switch.to", choice.name)}
          </button>
        </div>
      ) : null}
      {rows.length ? (
        <ul class="switcher-missing">
          {rows.map(({ m, shown }) =>
            shown ? (
              <li key={m.id} class="switcher-download">
                <span>{t("switch.loading", m.name)}</span>
                <span class="bar" aria-hidden="true">
                  <span style={{ width: `${Math.min(100, percent(shown.downloaded, shown.total))}%` }} />
                </span>
                <span class="num">{percent(shown.downloaded, shown.total)} %</span>
                <button type="button" class="btn small" onClick={() => void call("CancelDownload", m.id).catch(() => {})}>
                  {t("models.act.cancel")}
                </button>
              </li>
            ) : (
              <li key={m.id}>
                <button type="button" class="btn" disabled={busy.value} onClick={() => void download(m)}>
                  {t("switch.load", m.name, num(m.sizeGB, { min: 1, max: 1 }))}
                </button>
              </li>
            ),
          )}
        </ul>
      ) : null}
      {error.value ? <p class="switcher-error" role="alert">{error.value}</p> : null}
    </div>
  );
}
