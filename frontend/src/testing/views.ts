import { afterEach, beforeEach, vi } from "vitest";
import type { AskRequest } from "../frame/ask";

// Fake timers for a test file of view states: each test's views are stopped
// after it, and settle() lets the answers and events queued so far arrive (a
// zero delay counts as a millisecond under fake timers).
export function fakeClock(after?: () => void) {
  let stops: (() => void)[] = [];
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    stops.forEach((s) => s());
    stops = [];
    vi.useRealTimers();
    after?.();
  });
  return {
    track(stop: () => void): void {
      stops.push(stop);
    },
    // Stops the view started last, as leaving the page would.
    stopLast(): void {
      stops.pop()?.();
    },
    async settle(): Promise<void> {
      for (let i = 0; i < 8; i++) await vi.advanceTimersByTimeAsync(1);
    },
  };
}

// A user who answers the confirmation dialogs in turn (no once the answers
// run out) and whose requests the test can read.
export function answering(answers: boolean[] = []) {
  const asked: AskRequest[] = [];
  return {
    asked,
    ask: async (r: AskRequest) => {
      asked.push(r);
      return answers.shift() ?? false;
    },
  };
}
