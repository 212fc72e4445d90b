import type { ModelInfo } from "../bridge/types";

// The Bild view offers the first download exactly when nothing can run yet: the
// server is not ready, the catalogue has entries and none is downloaded.
export function needsFirstModel(serverReady: boolean, models: readonly ModelInfo[]): boolean {
  return !serverReady && models.length > 0 && !models.some((m) => m.downloaded);
}

// The usage terms the user must accept; settings below this version show them.
export const TERMS_VERSION = 1;

export const VIEWS = ["image", "video", "server", "models", "profiles", "settings"] as const;
export type ViewId = (typeof VIEWS)[number];

export const SETUP_VIEWS = ["server", "models", "profiles", "settings"] as const;
export type SetupViewId = (typeof SETUP_VIEWS)[number];

export function isSetupView(v: ViewId): v is SetupViewId {
  return (SETUP_VIEWS as readonly string[]).includes(v);
}
