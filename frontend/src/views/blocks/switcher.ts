// Which models the model switcher offers, free of the DOM.
import type { DownloadProgress, ModelInfo } from "../../bridge/types";

export type ModelKind = "image" | "video";

export const kindOf = (m: ModelInfo): ModelKind => (m.video ? "video" : "image");

export interface Offer {
  alternatives: ModelInfo[];
  missing: ModelInfo[];
}

// Alternatives: downloaded candidates other than the current model; missing:
// candidates not downloaded yet.
export function offer(catalog: readonly ModelInfo[], kind: ModelKind, current?: string): Offer {
  const candidates = catalog.filter((m) => kindOf(m) === kind);
  return {
    alternatives: candidates.filter((m) => m.downloaded && m.id !== current),
    missing: candidates.filter((m) => !m.downloaded),
  };
}

// The user's pick, else the model last switched to, else the first enabled
// alternative, else the first.
export function preselect(alternatives: readonly ModelInfo[], picked: string, stored: string | null): ModelInfo | null {
  const byId = (id: string | null) => (id ? alternatives.find((m) => m.id === id) : undefined);
  return byId(picked) ?? byId(stored) ?? alternatives.find((m) => m.enabled) ?? alternatives[0] ?? null;
}

// Only video models and recommended image models get a download button.
export const offersDownload = (m: ModelInfo) => m.video !== null || m.enabled;

export function percent(downloaded: number, total: number): number {
  return total > 0 ? Math.round((downloaded / total) * 100) : 0;
}

// The progress a missing model shows while its download runs: the last event
// for it, else what the catalogue says about a download already running.
export function downloadShown(m: ModelInfo, last: DownloadProgress | undefined): { downloaded: number; total: number } | null {
  if (last) return { downloaded: last.downloaded, total: last.total };
  return m.downloading ? { downloaded: m.downloadedBytes, total: m.totalBytes } : null;
}
