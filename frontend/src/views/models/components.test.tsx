import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { catalogueModels } from "../../bridge/fake/catalogue";
import { createFake, fakeModel, type FakeInit } from "../../bridge/fake";
import { setLang } from "../../texts/lang";
import { FirstModelPanel } from "./FirstModelPanel";
import { TuningDialog } from "./TuningDialog";

afterEach(() => {
  cleanup();
  setLang("de");
});

function install(init: FakeInit = {}) {
  const fake = createFake(init);
  installBridge(createBridge(fake));
  return fake;
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
});

describe("the tuning dialog", () => {
  const model = fakeModel({
    id: "m",
    name: "Modell M",
    tuning: { vae: "cpu" },
    tuningDefault: { vae: "gpu", text_encoder: "cpu", vae_tiling: "off", offload: "on" },
  });

  it("offers each switch with the model's default and saves the choices, empty for the default", async () => {
    const fake = install({ state: { models: [model] } });
    const onClose = vi.fn();
    render(<TuningDialog model={model} onClose={onClose} />);
    expect(screen.getByRole("heading").textContent).toBe("Modell M anpassen");
    const selects = screen.getAllByRole("combobox") as HTMLSelectElement[];
    expect(selects.map((s) => s.value)).toEqual(["cpu", "", "", ""]);
    expect(selects.map((s) => s.options[0].text)).toEqual(["Vorgabe (Grafikkarte)", "Vorgabe (Prozessor)", "Vorgabe (aus)", "Vorgabe (an)"]);
    fireEvent.change(selects[2], { target: { value: "on" } });
    fireEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await flush();
    expect(fake.callsOf("SaveTuning")).toEqual([["m", { vae: "cpu", text_encoder: "", vae_tiling: "on", offload: "" }]]);
    expect(onClose).toHaveBeenCalledWith(null);
  });

  it("hands the model's name back when the change waits for the next load", async () => {
    install({ answers: { SaveTuning: { result: false } } });
    const onClose = vi.fn();
    render(<TuningDialog model={model} onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await flush();
    expect(onClose).toHaveBeenCalledWith("Modell M");
  });

  it("stays open with the message of a failed save", async () => {
    install({ answers: { SaveTuning: { error: '--vae-on-cpu: unbekannter Wert "CPU"' } } });
    const onClose = vi.fn();
    render(<TuningDialog model={model} onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Speichern" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe('--vae-on-cpu: unbekannter Wert "CPU"');
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Speichern" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("puts everything back to the default, and offers that only while something is set", () => {
    install();
    render(<TuningDialog model={model} onClose={() => {}} />);
    const reset = screen.getByRole("button", { name: "Alles auf Vorgabe" }) as HTMLButtonElement;
    expect(reset.disabled).toBe(false);
    fireEvent.click(reset);
    expect((screen.getAllByRole("combobox") as HTMLSelectElement[]).map((s) => s.value)).toEqual(["", "", "", ""]);
    expect(reset.disabled).toBe(true);
  });
});

describe("the first-model panel", () => {
  const nothing = { status: { running: false, ready: false, modelId: "" }, models: catalogueModels("cuda-12gb", []) };

  it("offers the download with size and minutes, and the other-model link only where it is given", async () => {
    install({ state: nothing });
    const other = vi.fn();
    render(<FirstModelPanel onOther={other} />);
    expect(screen.getByText("Prüfe Größe und freien Speicherplatz …")).toBeTruthy();
    await flush();
    const button = screen.getByRole("button", { name: "Z-Image Turbo herunterladen (6,2 GB, bei 50 MBit/s etwa 20 Minuten)" });
    expect((button as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Anderes Modell wählen …" }));
    expect(other).toHaveBeenCalled();
    act(() => setLang("en"));
    expect(screen.getByRole("button", { name: "Download Z-Image Turbo (6.2 GB, about 20 minutes at 50 Mbit/s)" })).toBeTruthy();
  });

  it("warns about too little space and disables the button", async () => {
    install({ state: { ...nothing, freeBytes: 2 * 1073741824 } });
    render(<FirstModelPanel />);
    await flush();
    expect(
      screen.getByText(
        "Zu wenig Speicherplatz: gebraucht werden rund 7,2 GB, frei sind 2,0 GB auf dem Laufwerk von /home/user/.cache/VelkSd/models. Bitte Platz schaffen und VELK SD neu öffnen.",
      ),
    ).toBeTruthy();
    expect((screen.getByRole("button", { name: /herunterladen/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Anderes Modell wählen …" })).toBeNull();
  });

  it("offers a retry after a failure", async () => {
    install({ state: nothing, answers: { StartDownload: { error: "Download laeuft bereits" } } });
    render(<FirstModelPanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: /herunterladen/ }));
    await flush();
    expect(screen.getByText("Download fehlgeschlagen: Download laeuft bereits")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Erneut versuchen" })).toBeTruthy();
  });
});
