import { describe, expect, it } from "vitest";
import { sourceFiles } from "./sources";

// Outside text (log lines, messages, names) is rendered as text, and the page
// never navigates itself: links are buttons that ask the native side.
const forbidden: { what: string; pattern: RegExp }[] = [
  { what: "HTML from text", pattern: /innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write/ },
  { what: "navigation", pattern: /<a\s[^>]*href=|window\.open\(|location\.(assign|replace)\(|location\.href\s*=/ },
];

describe("the page's source", () => {
  it.each(forbidden)("has no $what", ({ pattern }) => {
    const hits = sourceFiles()
      .filter(({ code }) => pattern.test(code))
      .map(({ file }) => file);
    expect(hits).toEqual([]);
  });
});
