import { describe, expect, it } from "vitest";
import { enginePortOf, folderOf } from "./logic";

describe("the engine port of the settings", () => {
  it.each([
    ["http://127.0.0.1:18080", 18080],
    ["http://localhost:19090/", 19090],
    ["http://localhost:", 18080],
    ["http://localhost", 18080],
    ["http://localhost:19090/v1", 18080],
    ["", 18080],
    [undefined, 18080],
  ])("%s -> %s", (url, want) => {
    expect(enginePortOf(url)).toBe(want);
  });
});

describe("the folder of a file", () => {
  it.each([
    ["/home/user/.cache/VelkSd/settings.json", "/home/user/.cache/VelkSd"],
    ["C:\\Users\\anna\\AppData\\Local\\VelkSd\\settings.json", "C:\\Users\\anna\\AppData\\Local\\VelkSd"],
    ["/settings.json", "/"],
    ["settings.json", "."],
  ])("%s -> %s", (path, want) => {
    expect(folderOf(path)).toBe(want);
  });
});
