import { cleanup, render, screen } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { readStored, STORAGE_KEYS } from "../storage";
import { lang, langOf, setLang, t, toggleLang } from "./lang";

afterEach(() => {
  cleanup();
  setLang("de");
  localStorage.clear();
});

describe("the stored language", () => {
  it.each([
    { stored: "de", want: "de" },
    { stored: "en", want: "en" },
    { stored: "fr", want: "de" },
    { stored: "EN", want: "de" },
    { stored: null, want: "de" },
  ])("$stored starts as $want", ({ stored, want }) => {
    expect(langOf(stored)).toBe(want);
  });

  it("is no value when the storage cannot be read", () => {
    const getItem = Storage.prototype.getItem;
    Storage.prototype.getItem = () => {
      throw new Error("denied");
    };
    try {
      expect(readStored(STORAGE_KEYS.lang)).toBeNull();
    } finally {
      Storage.prototype.getItem = getItem;
    }
  });
});

describe("the language switch", () => {
  it("stores the language and re-renders the texts shown", () => {
    const Label = () => <span>{t("tab.generate")}</span>;
    render(<Label />);
    expect(screen.getByText("Bild")).toBeTruthy();
    act(() => toggleLang());
    expect(screen.getByText("Image")).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.lang)).toBe("en");
    expect(document.documentElement.lang).toBe("en");
  });

  it("still switches when the storage refuses writes", () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      toggleLang();
      expect(lang.value).toBe("en");
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });
});
