import { describe, expect, it } from "vitest";
import { dropEcho, ECHO_MS } from "./dropEcho";

describe("the drop echo", () => {
  it("skips the window's report of the same drop once, soon after it", () => {
    const e = dropEcho();
    e.dropped(["a.png", "b.png"], 1000);
    expect(e.isEcho(["a.png", "b.png"], 1200)).toBe(true);
    expect(e.isEcho(["a.png", "b.png"], 1300)).toBe(false);
  });

  it.each([
    ["other files", ["c.png"], 1100],
    ["the same files in another order", ["b.png", "a.png"], 1100],
    ["a report long after", ["a.png", "b.png"], 1000 + ECHO_MS + 1],
  ])("takes %s", (_, names, at) => {
    const e = dropEcho();
    e.dropped(["a.png", "b.png"], 1000);
    expect(e.isEcho(names, at)).toBe(false);
  });

  it("takes every report when nothing was dropped on the page", () => {
    expect(dropEcho().isEcho(["a.png"], 0)).toBe(false);
  });
});
