// The frame against the real App behind velksd-gui-web: what the page shows
// comes from the native side's answers, with their real keys and types.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expect } from "../expect.mjs";
import { appScreenshot, appSuite } from "../apphost.mjs";

// A name that the browser sends to the host's address: a page of another
// site on a rebound name must be refused.
const withApp = appSuite({ extraArgs: ["--host-resolver-rules=MAP rebound.test 127.0.0.1"] });

const terms = (page, title = "Bevor es losgeht") => page.getByRole("dialog", { name: title });

describe("the frame on the real App", () => {
  it("renders in German with the App's version, the usage terms open for a new user", () =>
    withApp({}, async ({ page }) => {
      const side = page.locator("nav.sidebar");
      await expect(side.getByRole("button", { name: "Bild" })).toHaveAttribute("aria-current", "page");
      for (const name of ["Video", "Setup", "Beenden"]) await expect(side.getByRole("button", { name })).toBeVisible();
      await expect(page.locator(".footer-right")).toHaveText("v0.6.0");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      await expect(terms(page)).toBeVisible();
      await appScreenshot(page, "app-terms-de");

      await terms(page).getByRole("button", { name: "Einverstanden" }).click();
      await expect(terms(page)).toBeHidden();
      await appScreenshot(page, "app-frame-de");
    }));

  it("switches the language of the open terms dialog and of the frame", () =>
    withApp({}, async ({ page }) => {
      await expect(terms(page)).toBeVisible();
      await terms(page).getByRole("button", { name: "English" }).click();
      const english = terms(page, "Before you start");
      await expect(english).toBeVisible();
      await expect(english.getByRole("button", { name: "I agree" })).toBeVisible();
      await expect(page.locator("nav.sidebar").getByRole("button", { name: "Image" })).toBeVisible();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      await appScreenshot(page, "app-terms-en");

      await english.getByRole("button", { name: "I agree" }).click();
      await expect(english).toBeHidden();
      await appScreenshot(page, "app-frame-en");
    }));

  it("keeps the usage terms open on Escape", () =>
    withApp({}, async ({ page }) => {
      await expect(terms(page)).toBeVisible();
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await expect(terms(page)).toBeVisible();
      await expect(terms(page)).toHaveAttribute("open", "");
    }));

  it("shows the message of a failed call: a licence text the install does not have", () =>
    withApp({}, async ({ page, host }) => {
      await terms(page).getByRole("button", { name: "Lizenz und Hinweise" }).click();
      await expect(terms(page).getByRole("alert")).toHaveText(`Lizenz.txt fehlt in ${host.install}`);
      await expect(terms(page)).toBeVisible();
    }));
});

describe("the host", () => {
  it("refuses a browser without the token and a page on a foreign name", () =>
    withApp({}, async ({ browser, host }) => {
      const context = await browser.newContext();
      try {
        const page = await context.newPage();
        const bare = await page.goto(`${host.origin}/`);
        assert.equal(bare.status(), 401);
        const rebound = await page.goto(`http://rebound.test:${host.port}/?token=${host.token}`);
        assert.equal(rebound.status(), 403);
        assert.deepEqual(await context.cookies(), []);
        // The page's own routes as well, seen from outside the browser.
        const call = JSON.stringify({ id: 1, method: "Version", args: [] });
        const bareCall = await host.request("/bridge/call", { method: "POST", body: call, headers: { Cookie: "" } });
        assert.equal(bareCall.status, 401);
        const foreign = await host.request("/bridge/call", {
          method: "POST",
          body: call,
          headers: { Host: `rebound.test:${host.port}` },
        });
        assert.equal(foreign.status, 403);
        const own = await host.request("/bridge/call", { method: "POST", body: call });
        assert.deepEqual(JSON.parse(own.body), { id: 1, ok: true, result: "0.6.0" });
      } finally {
        await context.close();
      }
    }));

  it("ends as a closed window does through its close route", () =>
    withApp({}, async ({ page, host }) => {
      await expect(page.locator(".footer-right")).toHaveText("v0.6.0");
      // Away first: a page left behind would report its polls failing.
      await page.goto("about:blank");
      assert.deepEqual(await host.close(), { closed: true });
      // stop() then finds the program ended with status 0 and nothing left.
    }));
});
