// Mounting the Bild and Video views against the fake backend, for component
// tests; with the catalogue rows of the shipped models.
import { signal } from "@preact/signals";
import { cleanup, render } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { vi } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { createFake, type FakeBackend, type FakeInit } from "../bridge/fake";
import type { ModelInfo } from "../bridge/types";
import { answerAsk } from "../frame/ask";
import { AskDialog } from "../frame/AskDialog";
import { setLang } from "../texts/lang";
import type { StartImage } from "../frame/state";
import { ImageView } from "../views/ImageView";
import { VideoView } from "../views/VideoView";

export const rows: ModelInfo[] = JSON.parse(readFileSync(join(__dirname, "catalogue.json"), "utf8")).models;

export function row(id: string, over: Partial<ModelInfo> = {}): ModelInfo {
  const r = rows.find((m) => m.id === id);
  if (!r) throw new Error(`no catalogue row ${id}`);
  return { ...structuredClone(r), ...over };
}

let fakes: FakeBackend[] = [];

// Cancels the jobs a test left running, so that they end before the next test.
export async function stopJobs(): Promise<void> {
  await Promise.all(fakes.flatMap((f) => [f.call("CancelGenerate", []), f.call("CancelVideo", [])]));
  fakes = [];
}

// After each test: no question open, no job running, nothing mounted, German.
export async function resetViews(): Promise<void> {
  act(() => answerAsk(false));
  await stopJobs();
  cleanup();
  setLang("de");
  localStorage.clear();
}

function withFake(init: FakeInit) {
  const fake = createFake({ ...init, state: { models: structuredClone(rows), ...init.state, gen: { stepMs: 2, ...init.state?.gen } } });
  installBridge(createBridge(fake));
  fakes.push(fake);
  const running = fake.state.status.modelId;
  return {
    fake,
    serverReady: signal(fake.state.status.ready),
    runningModel: signal(running),
    active: signal(true),
  };
}

export function mountImage(init: FakeInit = {}) {
  const env = { ...withFake(init), animate: vi.fn<(img: StartImage) => void>() };
  const view = render(
    <>
      <ImageView
        serverReady={env.serverReady}
        runningModel={env.runningModel}
        active={env.active}
        animate={env.animate}
      />
      <AskDialog />
    </>,
  );
  return { ...env, view };
}

export function mountVideo(init: FakeInit = {}) {
  const env = { ...withFake(init), startImage: signal<StartImage | null>(null) };
  const view = render(
    <>
      <VideoView serverReady={env.serverReady} runningModel={env.runningModel} startImage={env.startImage} active={env.active} />
      <AskDialog />
    </>,
  );
  return { ...env, view };
}
