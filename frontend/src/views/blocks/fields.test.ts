import { describe, expect, it } from "vitest";
import { checkSeed, checkSteps, DICE_MAX, diceSeed, fieldText, IMAGE_MAX_STEPS, MAX_SEED, VIDEO_MAX_STEPS } from "./fields";

describe("steps and seeds on send", () => {
  it.each([
    ["", IMAGE_MAX_STEPS, 0],
    ["  ", IMAGE_MAX_STEPS, 0],
    ["abc", IMAGE_MAX_STEPS, 0],
    ["8", IMAGE_MAX_STEPS, 8],
    [" 20 ", IMAGE_MAX_STEPS, 20],
    ["12.7", IMAGE_MAX_STEPS, 12],
    ["-3", IMAGE_MAX_STEPS, 0],
    ["150", IMAGE_MAX_STEPS, 150],
    ["151", IMAGE_MAX_STEPS, 150],
    ["1e9", IMAGE_MAX_STEPS, 150],
    ["101", VIDEO_MAX_STEPS, 100],
    ["Infinity", VIDEO_MAX_STEPS, 0],
  ])("steps %j (at most %i) send %i", (text, max, want) => {
    expect(checkSteps(text, max)).toBe(want);
  });

  it.each([
    ["", 0],
    ["x1", 0],
    ["42", 42],
    ["-1", 0],
    ["9007199254740991", MAX_SEED],
    ["18446744073709551615", MAX_SEED],
  ])("seed %j sends %i", (text, want) => {
    expect(checkSeed(text)).toBe(want);
  });

  it("shows 0 as an empty field", () => {
    expect(fieldText(0)).toBe("");
    expect(fieldText(77)).toBe("77");
  });
});

describe("the dice", () => {
  it.each([0, 1, DICE_MAX - 1, DICE_MAX, 0xffffffff])("turns %i into a seed from 1 to 2147483647", (raw) => {
    const seed = diceSeed((a) => a.fill(raw));
    expect(seed).toBeGreaterThanOrEqual(1);
    expect(seed).toBeLessThanOrEqual(DICE_MAX);
  });
});
