import type { Handlers } from "./backend";

// Go's %q for the texts the fake quotes in its errors.
export const quote = (s: unknown) => JSON.stringify(String(s));

const LEGAL_KINDS = ["license.de", "license.en", "thirdparty"];

// The methods the frame calls, behaving as the native side does.
export const frameHandlers: Handlers = {
  Version: (_, f) => f.state.version,
  ServerStatus: (_, f) => f.state.status,
  OpenLegal: ([kind], f) => {
    if (!LEGAL_KINDS.includes(String(kind))) throw new Error(`unbekannter Text: ${quote(kind)}`);
    f.state.opened.push(`legal:${kind}`);
    return null;
  },
  OpenURL: ([address], f) => {
    const a = String(address);
    if (a.length < 8 || !a.startsWith("https://")) throw new Error(`nur https erlaubt: ${quote(a)}`);
    f.state.opened.push(a);
    return null;
  },
  OpenPath: ([path], f) => {
    if (!path) throw new Error("kein Pfad angegeben");
    f.state.opened.push(String(path));
    return null;
  },
  ConfirmClose: ([dontAsk], f) => {
    if (dontAsk) f.state.settings = { ...f.state.settings, skip_close_confirm: true };
    f.state.closed = true;
    return null;
  },
  // The close guard: while the own server runs, the close is held back and the
  // page asked.
  Quit: (_, f) => {
    if (f.state.status.running && !f.state.settings.skip_close_confirm) {
      const clients = f.state.remoteClients;
      f.emit("app:confirmClose", { remoteClients: clients.length ? clients : null });
    } else {
      f.state.closed = true;
    }
    return null;
  },
};
