// The few values the page keeps in the web view's local storage. Storage may be
// unusable (disabled, full): a failed read is no value, a failed write is
// dropped, and the page goes on with what it has in memory.
export const STORAGE_KEYS = {
  lang: "velksd.lang",
  lastImageModel: "velksd.lastImageModel",
  lastVideoModel: "velksd.lastVideoModel",
  videoLoop: "velksd.videoLoop",
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

export function readStored(key: StorageKey): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: StorageKey, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Kept for this window only.
  }
}
