import { computed, signal } from "@preact/signals";
import type { Bridge } from "../../bridge/bridge";
import type { ModelInfo } from "../../bridge/types";
import type { AskRequest } from "../../frame/ask";
import { refresher } from "../../frame/refresher";
import { t } from "../../texts/lang";
import { updateSettings } from "../common/settings";
import { download, type FlowDeps } from "./downloadFlow";
import { downloadFailure, type HeldProgress } from "./logic";

export interface ModelsDeps {
  ask: (req: AskRequest) => Promise<boolean>;
  download?: (m: ModelInfo, deps: FlowDeps) => Promise<boolean>;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function createModelsView(b: Bridge, deps: ModelsDeps) {
  const runDownload = deps.download ?? download;
  const models = signal<ModelInfo[]>([]);
  const showAll = signal(false);
  const progress = signal<Record<string, HeldProgress>>({});
  const busy = signal(false);
  const error = signal("");
  // The model whose tuning dialog is open, and the name left in the note
  // after a save that applies only at the next load.
  const tuning = signal<ModelInfo | null>(null);
  const tuningLater = signal("");

  const shown = computed(() => (showAll.value ? models.value : models.value.filter((m) => m.enabled)));
  const hiddenCount = computed(() => models.value.filter((m) => !m.enabled).length);

  // Every reload of the list; a slow answer never lands over a newer one.
  const reload = refresher(
    () =>
      b.call("ListModels").catch((err) => {
        error.value = message(err);
        throw err;
      }),
    (list) => (models.value = list),
  );

  function forget(id: string): void {
    if (!(id in progress.peek())) return;
    const { [id]: _, ...rest } = progress.peek();
    progress.value = rest;
  }

  function toggleShowAll(): void {
    const next = !showAll.peek();
    showAll.value = next;
    updateSettings(b, () => ({ show_all_models: next })).catch(() => {});
  }

  async function startDownload(m: ModelInfo): Promise<void> {
    error.value = "";
    busy.value = true;
    try {
      await runDownload(m, { call: b.call, ask: deps.ask });
    } catch (err) {
      error.value = message(err);
    } finally {
      busy.value = false;
      void reload();
    }
  }

  function cancelDownload(id: string): void {
    b.call("CancelDownload", id).catch((err) => (error.value = message(err)));
  }

  async function remove(m: ModelInfo): Promise<void> {
    const yes = await deps.ask({
      title: () => t("models.deleteTitle"),
      text: () => t("models.confirmDelete", m.id),
      ok: () => t("ask.delete"),
      danger: true,
    });
    if (!yes) return;
    error.value = "";
    busy.value = true;
    try {
      await b.call("DeleteModelFiles", m.id);
    } catch (err) {
      error.value = message(err);
    } finally {
      busy.value = false;
      void reload();
    }
  }

  function openTuning(m: ModelInfo): void {
    tuningLater.value = "";
    tuning.value = m;
  }

  // The dialog closed: after a save that waits for the next load, its note
  // stays; closing without saving leaves none.
  function closeTuning(later: string | null): void {
    tuning.value = null;
    tuningLater.value = later ?? "";
    void reload();
  }

  function start(): () => void {
    void reload();
    b.call("GetSettings").then(
      (s) => (showAll.value = !!s?.show_all_models),
      () => {},
    );
    const offs = [
      b.on("model:download:progress", (p) => {
        progress.value = {
          ...progress.peek(),
          [p.id]: { file: p.file, downloaded: p.downloaded, total: p.total, waiting: !!p.waiting },
        };
      }),
      b.on("model:download:done", (p) => {
        forget(p.id);
        void reload();
      }),
      b.on("model:download:error", (p) => {
        error.value = downloadFailure(p.id, p.error);
        forget(p.id);
        void reload();
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  return {
    models, showAll, progress, busy, error, tuning, tuningLater, shown, hiddenCount,
    reload, toggleShowAll, startDownload, cancelDownload, remove, openTuning, closeTuning, start,
  };
}

export type ModelsState = ReturnType<typeof createModelsView>;
