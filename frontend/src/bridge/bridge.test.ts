import { describe, expect, it, vi } from "vitest";
import { createBridge, transportKind } from "./bridge";
import { createFake, FakeBackend, fakeModel } from "./fake";
import { Hub } from "./hub";
import { httpTransport, windowTransport, type Transport } from "./transports";

describe("the transport choice", () => {
  const loc = (search: string) => ({ search }) as Location;
  const shim = { call: async () => null, on: () => () => {} };
  it.each([
    { name: "the window's shim wins", bridge: shim, search: "?backend=fake", want: "window" },
    { name: "the fake on request", bridge: undefined, search: "?token=abc&backend=fake", want: "fake" },
    { name: "the test host otherwise", bridge: undefined, search: "?token=abc", want: "http" },
    { name: "another backend value is the test host", bridge: undefined, search: "?backend=real", want: "http" },
  ])("$name", ({ bridge, search, want }) => {
    expect(transportKind({ velksdBridge: bridge, location: loc(search) })).toBe(want);
  });
});

// A transport that answers every call with one fixed value and lets the test
// send events.
function fixed(result: unknown): Transport & { hub: Hub } {
  const hub = new Hub();
  return { hub, call: async () => result, on: (e, fn) => hub.on(e, fn) };
}

describe("lists the native side sends as null", () => {
  it("read as empty lists, at the top and inside records", async () => {
    expect(await createBridge(fixed(null)).call("ListModels")).toEqual([]);
    expect(await createBridge(fixed(null)).call("GetClientURLs", 18081, true)).toEqual([]);

    const row = { ...fakeModel({ id: "m" }), files: null, haveFiles: null, missingFiles: null, defaultArgs: null };
    const [m] = await createBridge(fixed([row])).call("ListModels");
    expect([m.files, m.haveFiles, m.missingFiles, m.defaultArgs]).toEqual([[], [], [], []]);

    const plan = await createBridge(fixed({ modelId: "m", blocked: null })).call("GetDownloadPlan", "m");
    expect(plan.blocked).toEqual([]);
  });

  it("read as empty lists in event payloads", async () => {
    const t = fixed(null);
    const b = createBridge(t);
    const got: unknown[] = [];
    b.on("app:confirmClose", (p) => got.push(p.remoteClients));
    b.on("images:dropped", (p) => got.push(p));
    t.hub.emit("app:confirmClose", { remoteClients: null });
    t.hub.emit("images:dropped", null);
    expect(got).toEqual([[], []]);
  });
});

// What the test host sends back for a call.
function reply(status: number, body: unknown) {
  return vi.fn(async () => new Response(JSON.stringify(body), { status }));
}

class FakeEventSource {
  static opened: FakeEventSource[] = [];
  onmessage: ((e: MessageEvent) => void) | null = null;
  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
  }
  send(data: unknown) {
    this.onmessage?.({ data: JSON.stringify(data) } as MessageEvent);
  }
}

describe("the test host transport", () => {
  it("posts the call's wire text to bridge/call and returns the result", async () => {
    const fetch = reply(200, { id: 1, ok: true, result: "0.6.0" });
    const t = httpTransport({ fetch });
    expect(await t.call("Version", [])).toBe("0.6.0");
    await t.call("OpenURL", ["https://a.test/"]);
    const [url, init] = fetch.mock.calls[1] as unknown as [string, RequestInit];
    expect(url).toBe("bridge/call");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json" });
    expect(JSON.parse(init.body as string)).toEqual({ id: 2, method: "OpenURL", args: ["https://a.test/"] });
  });

  it.each([
    { name: "a failed call carries its message", status: 200, body: { id: 1, ok: false, error: "kein Pfad angegeben" }, want: "kein Pfad angegeben" },
    { name: "another status is a failed call", status: 403, body: {}, want: "HTTP 403" },
    { name: "a malformed answer is a failed call", status: 200, body: { result: 1 }, want: "ungültige Antwort der Brücke" },
  ])("$name", async ({ status, body, want }) => {
    await expect(httpTransport({ fetch: reply(status, body) }).call("OpenPath", [""])).rejects.toThrow(want);
  });

  it("opens one event stream and delivers events until unsubscribed", () => {
    FakeEventSource.opened = [];
    const t = httpTransport({ eventSource: (url) => new FakeEventSource(url) as unknown as EventSource });
    const logs: unknown[] = [];
    const statuses: unknown[] = [];
    const offLog = t.on("server:log", (p) => logs.push(p));
    t.on("server:status", (p) => statuses.push(p));
    expect(FakeEventSource.opened.map((s) => s.url)).toEqual(["bridge/events"]);

    const es = FakeEventSource.opened[0];
    es.send({ event: "server:log", payload: { channel: "stdout", line: "a" } });
    es.send({ event: "server:status" });
    offLog();
    es.send({ event: "server:log", payload: { channel: "stdout", line: "b" } });
    expect(logs).toEqual([{ channel: "stdout", line: "a" }]);
    expect(statuses).toEqual([undefined]);
  });
});

describe("the window transport", () => {
  it("hands calls and subscriptions to the shim and keeps its error text", async () => {
    const hub = new Hub();
    const shim = {
      call: vi.fn(async (m: string) => {
        if (m === "OpenLegal") throw new Error('unbekannter Text: "x"');
        return null;
      }),
      on: (e: string, fn: (p: unknown) => void) => hub.on(e, fn),
    };
    const b = createBridge(windowTransport(shim));
    expect(await b.call("ListProfiles")).toEqual([]);
    await expect(b.call("OpenLegal", "x")).rejects.toThrow('unbekannter Text: "x"');
    expect(shim.call.mock.calls).toEqual([["ListProfiles", []], ["OpenLegal", ["x"]]]);

    const seen: unknown[] = [];
    const off = b.on("models:changed", (p) => seen.push(p));
    hub.emit("models:changed", { reason: "delete", id: "m" });
    off();
    hub.emit("models:changed", { reason: "download", id: "m" });
    expect(seen).toEqual([{ reason: "delete", id: "m" }]);
  });
});

describe("the fake backend", () => {
  it("fails methods no area has built yet, as the native side does", async () => {
    const b = createBridge(new FakeBackend({}));
    await expect(b.call("CancelGenerate")).rejects.toThrow("nicht verfügbar: CancelGenerate");
  });

  it("answers with copies through the wire and follows scripted answers", async () => {
    const fake = createFake({ state: { settings: { terms_accepted: 0 } } });
    const b = createBridge(fake);
    const s = await b.call("GetSettings");
    expect(s.terms_accepted).toBe(0);
    expect(s.server_url).toBe("http://127.0.0.1:18080");
    s.hf_token = "changed";
    expect(fake.state.settings.hf_token).toBe("");

    fake.answer("Version", { error: "kaputt" });
    await expect(b.call("Version")).rejects.toThrow("kaputt");
    fake.answer("Version", null);
    expect(await b.call("Version")).toBe("0.6.0");
    expect(fake.callsOf("Version")).toEqual([[], []]);
  });
});
