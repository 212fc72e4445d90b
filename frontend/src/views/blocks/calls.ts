import type { Signal } from "@preact/signals";
import { call } from "../../bridge/bridge";

// The text a failed call or a failed step shows.
export const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

// Shows a saved file in the file manager; a failure goes to the view's error.
export async function revealFile(path: string | undefined, error: Signal<string>): Promise<void> {
  if (!path) return;
  try {
    await call("RevealFile", path);
  } catch (err) {
    error.value = message(err);
  }
}
