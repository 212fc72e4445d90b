import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { createFake, type FakeBackend } from "../bridge/fake";
import { setLang, t } from "../texts/lang";
import { answerAsk, ask } from "./ask";
import { AskDialog } from "./AskDialog";

let fake: FakeBackend;

beforeEach(() => {
  fake = createFake();
  installBridge(createBridge(fake));
  render(<AskDialog />);
});

afterEach(() => {
  act(() => answerAsk(false));
  cleanup();
  setLang("de");
});

const dialog = () => document.querySelector("dialog")!;

describe("the confirmation dialog", () => {
  it("answers true for the confirming button and false for Abbrechen", async () => {
    const first = ask({ title: "Löschen?", text: "Zeile 1\nZeile 2", ok: "Weg damit", danger: true });
    await act(() => {});
    expect(dialog().open).toBe(true);
    expect(screen.getByText("Zeile 1\nZeile 2", { normalizer: (s) => s })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Weg damit" }).className).toContain("danger");
    fireEvent.click(screen.getByRole("button", { name: "Weg damit" }));
    expect(await first).toBe(true);
    await act(() => {});
    expect(dialog().open).toBe(false);

    const second = ask({ title: "T", text: "x", ok: "Ja" });
    await act(() => {});
    expect(screen.getByRole("button", { name: "Ja" }).className).toContain("primary");
    fireEvent.click(screen.getByRole("button", { name: "Abbrechen" }));
    expect(await second).toBe(false);
  });

  it("answers an open request with false when a second one comes", async () => {
    const first = ask({ title: "Erste", text: "", ok: "OK" });
    const second = ask({ title: "Zweite", text: "", ok: "OK" });
    expect(await first).toBe(false);
    await act(() => {});
    expect(screen.getByRole("heading").textContent).toBe("Zweite");
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(await second).toBe(true);
  });

  it("answers false on the cancel gesture", async () => {
    const answer = ask({ title: "T", text: "", ok: "OK" });
    await act(() => {});
    fireEvent(dialog(), new Event("cancel", { cancelable: true }));
    expect(await answer).toBe(false);
  });

  it("opens links without answering and follows a language switch", async () => {
    const answer = ask({
      title: () => t("tab.models"),
      text: "",
      ok: () => t("ask.delete"),
      links: [
        { text: "Lizenz lesen", url: "https://licence.test/x" },
        { text: "Ordner", path: "/tmp/models" },
      ],
    });
    await act(() => {});
    fireEvent.click(screen.getByRole("button", { name: "Lizenz lesen" }));
    fireEvent.click(screen.getByRole("button", { name: "Ordner" }));
    await act(() => {});
    expect(fake.callsOf("OpenURL")).toEqual([["https://licence.test/x"]]);
    expect(fake.callsOf("OpenPath")).toEqual([["/tmp/models"]]);
    expect(screen.getByRole("button", { name: "Lizenz lesen" }).title).toBe("https://licence.test/x");

    act(() => setLang("en"));
    expect(screen.getByRole("heading").textContent).toBe("Models");
    expect(screen.getByRole("button", { name: "Delete" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(await answer).toBe(true);
  });
});
