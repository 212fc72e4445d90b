import { Hub, type Handler } from "./hub";
import { decodeAnswer, decodeEvent, encodeCall, settle } from "./wire";

// How calls and events travel. The page sees only this; the bridge module picks
// one at start.
export interface Transport {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Handler): () => void;
}

// What the window host's start-up shim defines as window.velksdBridge: it posts
// each call as wire text to the native side and resolves or rejects with the
// answer, and delivers events to on().
export interface WindowBridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Handler): () => void;
}

export function windowTransport(shim: WindowBridge): Transport {
  return {
    call: (method, args) => shim.call(method, args),
    on: (event, fn) => shim.on(event, fn),
  };
}

export interface HttpOptions {
  fetch?: typeof fetch;
  eventSource?: (url: string) => EventSource;
}

// The test host: calls are POSTed to bridge/call (relative, same origin, so the
// session cookie goes along), events come as Server-Sent Events from
// bridge/events. The event stream opens with the first subscription.
export function httpTransport(opts: HttpOptions = {}): Transport {
  const doFetch = opts.fetch ?? ((input, init) => fetch(input, init));
  const openStream = opts.eventSource ?? ((url) => new EventSource(url));
  const hub = new Hub();
  let stream: EventSource | null = null;
  let nextId = 1;

  function ensureStream(): void {
    if (stream) return;
    stream = openStream("bridge/events");
    stream.onmessage = (msg: MessageEvent) => {
      let ev;
      try {
        ev = decodeEvent(JSON.parse(String(msg.data)));
      } catch (err) {
        console.error("bad event from the test host", err);
        return;
      }
      hub.emit(ev.event, ev.payload);
    };
  }

  return {
    async call(method, args) {
      const res = await doFetch("bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: encodeCall(nextId++, method, args),
      });
      if (res.status !== 200) throw new Error(`HTTP ${res.status}`);
      return settle(decodeAnswer(await res.json()));
    },
    on(event, fn) {
      ensureStream();
      return hub.on(event, fn);
    },
  };
}
