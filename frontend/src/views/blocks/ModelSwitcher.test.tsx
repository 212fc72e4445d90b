import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { createFake, type FakeBackend } from "../../bridge/fake";
import type { DownloadPlan } from "../../bridge/types";
import { AskDialog } from "../../frame/AskDialog";
import { answerAsk } from "../../frame/ask";
import { setLang } from "../../texts/lang";
import { row } from "../../testing/genViews";
import { ModelSwitcher } from "./ModelSwitcher";

let fake: FakeBackend;

const plan = (over: Partial<DownloadPlan> = {}): { result: DownloadPlan } => ({
  result: {
    modelId: "sd-turbo",
    name: "SD-Turbo (CPU-tauglich)",
    missingBytes: 5230000000,
    freeBytes: 90000000000,
    enough: true,
    modelsDir: "/data/models",
    blocked: null as unknown as string[],
    ...over,
  },
});

beforeEach(() => {
  fake = createFake({ answers: { StartDownload: { result: null } } });
  installBridge(createBridge(fake));
  render(<AskDialog />);
});

afterEach(() => {
  act(() => answerAsk(false));
  cleanup();
  setLang("de");
});

const dialog = () => screen.findByRole("dialog");

describe("the switcher's downloads", () => {
  it("shows a running download, cancels it, and reloads when it ends or fails", async () => {
    const reload = vi.fn();
    fake.answer("GetDownloadPlan", plan({ modelId: "wan2.2-ti2v-5b" }));
    const catalog = [row("wan2.1-t2v-1.3b"), row("wan2.2-ti2v-5b")];
    render(<ModelSwitcher kind="video" catalog={catalog} heading="Modell" current="wan2.1-t2v-1.3b" onReload={reload} />);
    fireEvent.click(screen.getByRole("button", { name: "Wan 2.2 TI2V 5B (Q8_0, Video) laden (12,9 GB)" }));
    fireEvent.click(within(await dialog()).getByRole("button", { name: "Herunterladen" }));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));

    fake.emit("model:download:progress", { id: "wan2.2-ti2v-5b", file: "wan.gguf", downloaded: 250, total: 1000, overall: 250, overallTotal: 4000 });
    await screen.findByText("Wan 2.2 TI2V 5B (Q8_0, Video) wird geladen");
    expect(screen.getByText("25 %")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Abbrechen" }));
    await waitFor(() => expect(fake.callsOf("CancelDownload")).toEqual([["wan2.2-ti2v-5b"]]));

    fake.emit("model:download:error", { id: "wan2.2-ti2v-5b", error: "context canceled" });
    await screen.findByText("context canceled");
    expect(screen.queryByText(/wird geladen$/)).toBeNull();
    expect(reload).toHaveBeenCalledTimes(2);
    fake.emit("model:download:done", { id: "wan2.2-ti2v-5b" });
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(3));
  });

  it("lists missing image models only without an alternative, with buttons for recommended ones", () => {
    const noAlt = [row("wan2.1-t2v-1.3b"), row("sd-turbo"), row("flux1-schnell", { enabled: false })];
    render(<ModelSwitcher kind="image" catalog={noAlt} heading="Bild" onReload={() => {}} />);
    expect(screen.getByRole("button", { name: "SD-Turbo (CPU-tauglich) laden (5,2 GB)" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^FLUX/ })).toBeNull();
    cleanup();
    render(<ModelSwitcher kind="image" catalog={[...noAlt, row("z-image-turbo")]} heading="Bild" onReload={() => {}} />);
    expect(screen.getByRole("button", { name: "Zu Z-Image Turbo (Q4_K) wechseln" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /laden/ })).toBeNull();
  });
});
