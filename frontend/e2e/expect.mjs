// Assertions that wait for the page: each check is retried until it holds or
// the time is up, so tests follow the page instead of sleeping.
import assert from "node:assert/strict";

const TIMEOUT_MS = 10_000;
const RETRY_MS = 40;

async function eventually(check) {
  const end = Date.now() + TIMEOUT_MS;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
    }
    await new Promise((ok) => setTimeout(ok, RETRY_MS));
  }
}

const text = async (loc) => ((await loc.textContent({ timeout: 1000 })) ?? "").replace(/\s+/g, " ").trim();

const matchers = {
  toBeVisible: async (loc) => [await loc.isVisible(), "to be visible"],
  toBeHidden: async (loc) => [await loc.isHidden(), "to be hidden"],
  toBeChecked: async (loc) => [await loc.isChecked({ timeout: 1000 }), "to be checked"],
  toHaveCount: async (loc, n) => [(await loc.count()) === n, `to have count ${n}`],
  toHaveText: async (loc, want) => {
    const got = await text(loc);
    return [got === want, `to have text ${JSON.stringify(want)}, has ${JSON.stringify(got)}`];
  },
  toContainText: async (loc, want) => {
    const got = await text(loc);
    return [got.includes(want), `to contain ${JSON.stringify(want)}, has ${JSON.stringify(got)}`];
  },
  toHaveAttribute: async (loc, name, want) => {
    const got = await loc.getAttribute(name, { timeout: 1000 });
    return [got === want, `to have ${name}=${JSON.stringify(want)}, has ${JSON.stringify(got)}`];
  },
};

function build(locator, negate) {
  const out = {};
  for (const [name, match] of Object.entries(matchers)) {
    out[name] = (...args) =>
      eventually(async () => {
        const [ok, what] = await match(locator, ...args);
        if (ok === negate) assert.fail(`expected ${locator} ${negate ? "not " : ""}${what}`);
      });
  }
  return out;
}

export function expect(locator) {
  return { ...build(locator, false), not: build(locator, true) };
}

// Polls a value until it equals the expectation.
expect.poll = (get) => ({
  toEqual: (want) => eventually(async () => assert.deepEqual(await get(), want)),
  toHaveLength: (n) => eventually(async () => assert.equal((await get()).length, n)),
});
