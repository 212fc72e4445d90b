import { signal } from "@preact/signals";
import type { Bridge } from "../bridge/bridge";
import type { CloseInfo } from "../bridge/types";
import { needsFirstModel, isSetupView, TERMS_VERSION, type SetupViewId, type ViewId } from "./logic";
import { refresher } from "./refresher";

// A picture handed from the Bild view to the Video view.
export interface StartImage {
  name: string;
  url: string;
}

export const STATUS_POLL_MS = 3000;

export type FrameState = ReturnType<typeof createFrame>;

// The page-wide state and what changes it. Views get the parts they need from
// here; nothing else writes these signals.
export function createFrame(b: Bridge) {
  const view = signal<ViewId>("image");
  const lastSetup = signal<SetupViewId>("server");
  const serverReady = signal(false);
  const runningModel = signal("");
  const firstModel = signal(false);
  const version = signal("…");
  const closeRequest = signal<CloseInfo | null>(null);
  const closeDontAsk = signal(false);
  const termsOpen = signal(false);
  const termsError = signal("");
  const startImage = signal<StartImage | null>(null);

  const refreshStatus = refresher(
    () => b.call("ServerStatus"),
    (s) => {
      serverReady.value = s.ready;
      runningModel.value = s.modelId ?? "";
      if (s.ready) firstModel.value = false;
    },
  );

  const recomputeFirstModel = refresher(
    () => b.call("ListModels"),
    (models) => {
      firstModel.value = needsFirstModel(serverReady.peek(), models);
    },
  );

  function show(v: ViewId): void {
    view.value = v;
    if (isSetupView(v)) lastSetup.value = v;
  }

  function showSetup(): void {
    view.value = lastSetup.peek();
  }

  // The Bild view's "animate this picture".
  function animate(img: StartImage): void {
    startImage.value = img;
    show("video");
  }

  async function checkTerms(): Promise<void> {
    let accepted = 0;
    try {
      accepted = (await b.call("GetSettings"))?.terms_accepted ?? 0;
    } catch {
      // Unreadable settings show the terms.
    }
    if (accepted < TERMS_VERSION) termsOpen.value = true;
  }

  // Closes at once; the acceptance is saved only onto a settings record read
  // just now, so a failed read never saves a partial record over the user's
  // settings. A failed save shows the terms again at the next start.
  async function acceptTerms(): Promise<void> {
    termsOpen.value = false;
    try {
      const s = await b.call("GetSettings");
      if (!s || typeof s !== "object" || Array.isArray(s)) return;
      await b.call("SaveSettings", { ...s, terms_accepted: TERMS_VERSION });
    } catch {
      // Nothing is shown.
    }
  }

  async function openLegalFromTerms(kind: string): Promise<void> {
    termsError.value = "";
    try {
      await b.call("OpenLegal", kind);
    } catch (err) {
      termsError.value = (err as Error).message;
    }
  }

  function quitFromTerms(): void {
    b.call("ConfirmClose", false).catch(() => {});
  }

  function keepOpen(): void {
    closeRequest.value = null;
  }

  function confirmQuit(): void {
    const dontAsk = closeDontAsk.peek();
    closeRequest.value = null;
    b.call("ConfirmClose", dontAsk).catch(() => {});
  }

  // The page start; returns what ends the poll and the subscriptions.
  function start(pollMs = STATUS_POLL_MS): () => void {
    b.call("Version").then(
      (v) => (version.value = v),
      () => (version.value = "?"),
    );
    void checkTerms();
    void refreshStatus().then(() => recomputeFirstModel());

    const offs = [
      b.on("server:status", () => void refreshStatus()),
      b.on("models:changed", () => void recomputeFirstModel()),
      b.on("server:needsModel", () => void recomputeFirstModel()),
      b.on("app:confirmClose", (info) => {
        closeRequest.value = info;
        closeDontAsk.value = false;
      }),
    ];
    const timer = setInterval(() => void refreshStatus(), pollMs);
    return () => {
      clearInterval(timer);
      for (const off of offs) off();
    };
  }

  return {
    view, lastSetup, serverReady, runningModel, firstModel, version,
    closeRequest, closeDontAsk, termsOpen, termsError, startImage,
    show, showSetup, animate, acceptTerms, openLegalFromTerms, quitFromTerms, keepOpen, confirmQuit,
    refreshStatus, recomputeFirstModel, start,
    quit: () => void b.call("Quit").catch(() => {}),
    openURL: (url: string) => void b.call("OpenURL", url).catch(() => {}),
    openLegal: (kind: string) => void b.call("OpenLegal", kind).catch(() => {}),
  };
}
