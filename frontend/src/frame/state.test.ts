import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "../bridge/bridge";
import { FakeBackend, fakeHandlers, fakeModel, type FakeInit, type Handlers } from "../bridge/fake";
import type { ServerStatus } from "../bridge/types";
import { createFrame, STATUS_POLL_MS } from "./state";

let stops: (() => void)[] = [];

function frameWith(init: FakeInit = {}, handlers: Handlers = {}) {
  const fake = new FakeBackend({ ...fakeHandlers, ...handlers }, init);
  const frame = createFrame(createBridge(fake));
  stops.push(frame.start());
  return { fake, frame };
}

// Lets every answer and event queued so far arrive.
async function settle() {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
  vi.useRealTimers();
});

const notReady = { running: true, ready: false, modelId: "" };
const missing = (id: string) => fakeModel({ id, downloaded: false });

describe("page start", () => {
  it("shows the version, the server state and the Bild view", async () => {
    const { frame } = frameWith({ state: { version: "1.2.3" } });
    expect(frame.version.value).toBe("…");
    await settle();
    expect(frame.version.value).toBe("1.2.3");
    expect(frame.serverReady.value).toBe(true);
    expect(frame.runningModel.value).toBe("z-image-turbo");
    expect(frame.view.value).toBe("image");
    expect(frame.lastSetup.value).toBe("server");
  });

  it("shows ? as version when Version fails", async () => {
    const { frame } = frameWith({ answers: { Version: { error: "x" } } });
    await settle();
    expect(frame.version.value).toBe("?");
  });
});

describe("the first-model flag", () => {
  it.each([
    { name: "no model downloaded and the server not ready", status: notReady, models: [missing("a"), missing("b")], want: true },
    { name: "an empty catalogue", status: notReady, models: [], want: false },
    { name: "one model downloaded", status: notReady, models: [missing("a"), fakeModel({ id: "b", downloaded: true })], want: false },
    { name: "the server ready", status: { ready: true }, models: [missing("a")], want: false },
  ])("$name: $want", async ({ status, models, want }) => {
    const { frame } = frameWith({ state: { status: status as Partial<ServerStatus>, models } });
    await settle();
    expect(frame.firstModel.value).toBe(want);
  });

  it("turns false with the first answer that reports ready, and follows the catalogue's events", async () => {
    const { fake, frame } = frameWith({ state: { status: notReady, models: [missing("a")] } });
    await settle();
    expect(frame.firstModel.value).toBe(true);

    fake.state.status = { ...fake.state.status, ready: true, modelId: "a" };
    fake.emit("server:status");
    await settle();
    expect(frame.firstModel.value).toBe(false);
    expect(frame.runningModel.value).toBe("a");

    fake.state.status = { ...fake.state.status, ready: false };
    fake.emit("server:status");
    fake.emit("server:needsModel");
    await settle();
    expect(frame.firstModel.value).toBe(true);
  });

  it("keeps its state when ListModels fails", async () => {
    const { fake, frame } = frameWith({ state: { status: notReady, models: [missing("a")] } });
    await settle();
    fake.answer("ListModels", { error: "models.json: kaputt" });
    fake.emit("models:changed", { reason: "delete", id: "a" });
    await settle();
    expect(frame.firstModel.value).toBe(true);
  });
});

describe("the status poll", () => {
  it("asks every 3 seconds and stops with the page", async () => {
    const { fake } = frameWith();
    await settle();
    const before = fake.callsOf("ServerStatus").length;
    await vi.advanceTimersByTimeAsync(3 * STATUS_POLL_MS);
    expect(fake.callsOf("ServerStatus").length).toBe(before + 3);

    stops.pop()!();
    await vi.advanceTimersByTimeAsync(3 * STATUS_POLL_MS);
    expect(fake.callsOf("ServerStatus").length).toBe(before + 3);
  });

  it("never stacks calls behind a slow answer, and applies the newest state last", async () => {
    const answers: ((s: Partial<ServerStatus>) => void)[] = [];
    const { fake, frame } = frameWith({}, {
      ServerStatus: () => new Promise((resolve) => answers.push(resolve)),
    });
    await settle();
    expect(answers).toHaveLength(1);

    // Ten poll ticks and an event while the first answer is outstanding.
    await vi.advanceTimersByTimeAsync(10 * STATUS_POLL_MS);
    fake.emit("server:status");
    await settle();
    expect(answers).toHaveLength(1);

    answers[0]({ ready: false, modelId: "old" });
    await settle();
    expect(answers).toHaveLength(2);
    answers[1]({ ready: true, modelId: "new" });
    await settle();
    expect(frame.runningModel.value).toBe("new");
    expect(frame.serverReady.value).toBe(true);
  });
});

describe("the usage terms", () => {
  it.each([
    { name: "accepted", init: { state: { settings: { terms_accepted: 1 } } }, open: false },
    { name: "not accepted", init: { state: { settings: { terms_accepted: 0 } } }, open: true },
    { name: "never asked", init: { state: { settings: { terms_accepted: undefined } } }, open: true },
    { name: "settings unreadable", init: { answers: { GetSettings: { error: "x" } } }, open: true },
  ])("$name: open $open", async ({ init, open }) => {
    const { frame } = frameWith(init as FakeInit);
    await settle();
    expect(frame.termsOpen.value).toBe(open);
  });

  it("save nothing when the fresh settings arrive empty", async () => {
    const { fake, frame } = frameWith({ state: { settings: { terms_accepted: 0 } } });
    await settle();
    fake.answer("GetSettings", { result: null });
    await frame.acceptTerms();
    expect(frame.termsOpen.value).toBe(false);
    expect(fake.callsOf("SaveSettings")).toEqual([]);
  });
});

describe("views and the close request", () => {
  it("remembers the last Setup tab and hands a picture to the Video view", () => {
    const { frame } = frameWith();
    frame.show("profiles");
    frame.show("image");
    frame.showSetup();
    expect(frame.view.value).toBe("profiles");
    frame.animate({ name: "a.png", url: "data:image/png;base64,AA==" });
    expect(frame.view.value).toBe("video");
    expect(frame.startImage.value?.name).toBe("a.png");
  });

  it("replaces an open close request and clears its check box", async () => {
    const { fake, frame } = frameWith();
    fake.emit("app:confirmClose", { remoteClients: ["a"] });
    await settle();
    frame.closeDontAsk.value = true;
    fake.emit("app:confirmClose", { remoteClients: null });
    await settle();
    expect(frame.closeRequest.value).toEqual({ remoteClients: [] });
    expect(frame.closeDontAsk.value).toBe(false);
  });
});
