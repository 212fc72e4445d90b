// The number fields that every job sends: steps and seeds are read from what
// the user typed and kept within what the native side takes.

export const IMAGE_MAX_STEPS = 150;
export const VIDEO_MAX_STEPS = 100;

// Seeds travel as JSON numbers; beyond this they would not arrive exactly.
export const MAX_SEED = Number.MAX_SAFE_INTEGER;

// The dice draws from the range the engine's own random seeds use.
export const DICE_MAX = 2147483647;

// Empty, or not a number: 0 (the default). Otherwise the whole number, within
// 0 and max.
export function checkWhole(text: string, max: number): number {
  const v = Number(text.trim());
  if (text.trim() === "" || !Number.isFinite(v)) return 0;
  return Math.min(max, Math.max(0, Math.trunc(v)));
}

export const checkSteps = (text: string, max: number) => checkWhole(text, max);
export const checkSeed = (text: string) => checkWhole(text, MAX_SEED);

// A field shows nothing for 0, which means the default or a random seed.
export const fieldText = (v: number) => (v > 0 ? String(v) : "");

// A whole number from 1 to DICE_MAX from the platform's secure random source.
export function diceSeed(random: (a: Uint32Array) => Uint32Array = (a) => crypto.getRandomValues(a)): number {
  const [v] = random(new Uint32Array(1));
  return (v % DICE_MAX) + 1;
}
