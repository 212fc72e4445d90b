#include "window/host.h"

namespace gui::window {

// Injected at document start into the top frame, before any script of the
// page runs. The page sees one call/on interface, the same as over HTTP;
// native code answers through receive().
const char* const kBridgeShim = R"JS((() => {
  "use strict";
  if (window.velksdBridge) return;
  const channel = window.webkit.messageHandlers.velksd;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  const bridge = {
    call(method, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          channel.postMessage(JSON.stringify({ id, method, args: args === undefined ? [] : args }));
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    on(event, fn) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      const entry = (payload) => fn(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    receive(msg) {
      if (msg === null || typeof msg !== "object") return;
      if (typeof msg.event === "string") {
        const set = handlers.get(msg.event);
        if (!set) return;
        for (const fn of [...set]) {
          try { fn(msg.payload); } catch (e) { console.error(e); }
        }
        return;
      }
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.result);
      else p.reject(new Error(String(msg.error)));
    },
  };
  Object.defineProperty(window, "velksdBridge", { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";

}  // namespace gui::window
