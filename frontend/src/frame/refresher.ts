// Keeps a reading of the native side current without stacking calls: at most
// one load is in flight; a request while one runs asks for exactly one more run
// after it, so the last answer applied is always the newest. A failed load
// leaves the state as it was.
export function refresher<T>(load: () => Promise<T>, apply: (value: T) => void): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;

  async function loop(): Promise<void> {
    try {
      do {
        again = false;
        try {
          apply(await load());
        } catch {
          // The previous state stays.
        }
      } while (again);
    } finally {
      running = null;
    }
  }

  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = loop();
    return running;
  };
}
