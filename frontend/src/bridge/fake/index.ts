import { FakeBackend, type FakeInit, type FakeScript, type Handlers } from "./backend";
import { frameHandlers } from "./frame";
import { generateHandlers } from "./generate";
import { modelsHandlers } from "./models";
import { serverHandlers } from "./server";
import { settingsHandlers } from "./settings";
import type { FakeState } from "./state";
import { videoHandlers } from "./video";

// The handlers of every area; a view adds its module here.
export const fakeHandlers: Handlers = {
  ...frameHandlers,
  ...serverHandlers,
  ...modelsHandlers,
  ...settingsHandlers,
  ...generateHandlers,
  ...videoHandlers,
};

export function createFake(init?: FakeInit): FakeBackend {
  return new FakeBackend(fakeHandlers, init);
}

// The test hook, present only when the page runs against the fake.
export interface FakeHook {
  readonly state: FakeState;
  calls(method: string): unknown[][];
  answer(method: string, script: FakeScript | null): void;
  emit(event: string, payload?: unknown): void;
}

declare global {
  interface Window {
    velksdFakeInit?: FakeInit;
    velksdFake?: FakeHook;
  }
}

export function installFake(win: Window): FakeBackend {
  const fake = createFake(win.velksdFakeInit);
  win.velksdFake = {
    get state() {
      return fake.state;
    },
    calls: (m) => fake.callsOf(m),
    answer: (m, s) => fake.answer(m, s),
    emit: (e, p) => fake.emit(e, p),
  };
  return fake;
}

export { FakeBackend } from "./backend";
export type { FakeInit, FakeScript, Handlers } from "./backend";
export { defaultFakeState, fakeModel } from "./state";
export type { FakeState } from "./state";
