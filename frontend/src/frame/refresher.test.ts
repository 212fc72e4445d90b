import { describe, expect, it } from "vitest";
import { refresher } from "./refresher";

// A load whose answers the test releases one at a time.
function controlled<T>() {
  const pending: { resolve: (v: T) => void; reject: (e: Error) => void }[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const load = () =>
    new Promise<T>((resolve, reject) => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      pending.push({
        resolve: (v) => {
          inFlight--;
          resolve(v);
        },
        reject: (e) => {
          inFlight--;
          reject(e);
        },
      });
    });
  return { load, pending, max: () => maxInFlight };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("a refresher", () => {
  it("never has two loads in flight and runs once more for requests made meanwhile", async () => {
    const c = controlled<number>();
    const applied: number[] = [];
    const refresh = refresher(c.load, (v) => applied.push(v));

    void refresh();
    void refresh();
    void refresh();
    expect(c.pending).toHaveLength(1);

    c.pending[0].resolve(1);
    await tick();
    // The three requests during the first load became one more load.
    expect(c.pending).toHaveLength(2);
    c.pending[1].resolve(2);
    await tick();

    expect(applied).toEqual([1, 2]);
    expect(c.max()).toBe(1);
    expect(c.pending).toHaveLength(2);
  });

  it("keeps the last state when a load fails and loads again on the next request", async () => {
    const c = controlled<string>();
    const applied: string[] = [];
    const refresh = refresher(c.load, (v) => applied.push(v));

    const first = refresh();
    c.pending[0].reject(new Error("down"));
    await first;
    expect(applied).toEqual([]);

    const second = refresh();
    c.pending[1].resolve("up");
    await second;
    expect(applied).toEqual(["up"]);
  });
});
