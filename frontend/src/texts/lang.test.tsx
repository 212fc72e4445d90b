import { cleanup, render, screen } from "@testing-library/preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { lang, LANG_KEY, readLang, setLang, t, toggleLang } from "./lang";

afterEach(() => {
  cleanup();
  setLang("de");
  localStorage.clear();
});

describe("the stored language", () => {
  const store = (v: string | null) => ({ getItem: () => v });
  it.each([
    { stored: "de", want: "de" },
    { stored: "en", want: "en" },
    { stored: "fr", want: "de" },
    { stored: "EN", want: "de" },
    { stored: null, want: "de" },
  ])("$stored starts as $want", ({ stored, want }) => {
    expect(readLang(store(stored))).toBe(want);
  });

  it("starts German when the storage cannot be read", () => {
    expect(
      readLang({
        getItem: () => {
          throw new Error("denied");
        },
      }),
    ).toBe("de");
    expect(readLang(null)).toBe("de");
  });
});

describe("the language switch", () => {
  it("stores the language and re-renders the texts shown", () => {
    const Label = () => <span>{t("tab.generate")}</span>;
    render(<Label />);
    expect(screen.getByText("Bild")).toBeTruthy();
    act(() => toggleLang());
    expect(screen.getByText("Image")).toBeTruthy();
    expect(localStorage.getItem(LANG_KEY)).toBe("en");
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
