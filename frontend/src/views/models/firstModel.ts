import { signal } from "@preact/signals";
import type { Bridge } from "../../bridge/bridge";
import type { DownloadPlan, ModelInfo } from "../../bridge/types";
import type { AskRequest } from "../../frame/ask";
import { t, type Txt } from "../../texts/lang";
import { askConsent } from "./downloadFlow";
import { firstModelOf, NO_SPEED, sampleSpeed, type SpeedState } from "./logic";

export type Phase = "loading" | "idle" | "error" | "downloading" | "done";

export interface FirstModelDeps {
  ask: (req: AskRequest) => Promise<boolean>;
  now?: () => number;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

// The panel that offers the first model's download while nothing can run yet.
export function createFirstModel(b: Bridge, deps: FirstModelDeps) {
  const now = deps.now ?? Date.now;
  const model = signal<ModelInfo | null>(null);
  const plan = signal<DownloadPlan | null>(null);
  const phase = signal<Phase>("loading");
  const error = signal<Txt>("");
  const cancelled = signal(false);
  const done = signal(0);
  const total = signal(0);
  const file = signal("");
  const waiting = signal(false);
  const speed = signal<SpeedState>(NO_SPEED);

  async function load(): Promise<void> {
    phase.value = "loading";
    try {
      const m = firstModelOf(await b.call("ListModels"));
      if (!m) {
        model.value = null;
        phase.value = "error";
        error.value = () => t("first.noCatalog");
        return;
      }
      model.value = m;
      if (m.downloading) phase.value = "downloading";
      plan.value = await b.call("GetDownloadPlan", m.id);
      if (phase.peek() === "loading") phase.value = "idle";
    } catch (err) {
      phase.value = "error";
      error.value = message(err);
    }
  }

  // Starts the download at once. Only a model with licence terms asks first:
  // its files are never fetched before the user accepted them.
  async function begin(): Promise<void> {
    const m = model.peek();
    const p = plan.peek();
    if (!m || !p) return;
    if (m.license && !(await askConsent(m, p.missingBytes, deps.ask))) return;
    error.value = "";
    cancelled.value = false;
    done.value = 0;
    total.value = p.missingBytes;
    speed.value = NO_SPEED;
    file.value = "";
    waiting.value = false;
    phase.value = "downloading";
    try {
      await b.call("StartDownload", m.id);
    } catch (err) {
      phase.value = "error";
      error.value = message(err);
    }
  }

  function cancel(): void {
    const m = model.peek();
    if (m) b.call("CancelDownload", m.id).catch(() => {});
  }

  const mine = (id: string) => id === model.peek()?.id;

  function start(): () => void {
    void load();
    const offs = [
      b.on("model:download:progress", (p) => {
        if (!mine(p.id)) return;
        phase.value = "downloading";
        file.value = p.file;
        waiting.value = !!p.waiting;
        if ((p.overallTotal ?? 0) > 0) total.value = p.overallTotal!;
        if (typeof p.overall === "number") {
          done.value = p.overall;
          speed.value = sampleSpeed(speed.peek(), now(), p.overall);
        }
      }),
      b.on("model:download:done", (p) => {
        if (mine(p.id)) phase.value = "done";
      }),
      b.on("model:download:error", (p) => {
        if (!mine(p.id)) return;
        if (p.error.includes("context canceled")) {
          cancelled.value = true;
          phase.value = "idle";
          void load();
        } else {
          phase.value = "error";
          error.value = p.error;
        }
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  return { model, plan, phase, error, cancelled, done, total, file, waiting, speed, load, begin, cancel, start };
}

export type FirstModelState = ReturnType<typeof createFirstModel>;
