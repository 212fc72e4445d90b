import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expect } from "./expect.mjs";
import { callsOf, panelSuite, screenshot } from "./harness.mjs";

const withPanel = panelSuite();

const notAccepted = { state: { settings: { terms_accepted: 0, hf_token: "hf_keep", active_model: "sd-turbo" } } };

describe("the frame", () => {
  it("renders in German (also for another stored language) and keeps the last Setup tab", () =>
    withPanel({ storage: { "velksd.lang": "fr" } }, async (page) => {
      const side = page.locator("nav.sidebar");
      await expect(side.getByRole("button", { name: "Bild" })).toHaveAttribute("aria-current", "page");
      for (const name of ["Video", "Setup", "Beenden"]) await expect(side.getByRole("button", { name })).toBeVisible();
      await expect(side.locator(".lang-switch")).toHaveAttribute("title", "Switch to English");
      await expect(page.locator(".footer-right")).toHaveText("v0.6.0");
      await expect(page.locator(".footer")).toContainText("MIT License");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        "rgb(17, 17, 21)",
      );
      await expect(page.locator('[data-view="image"]')).toBeVisible();
      await expect(page.getByRole("tablist")).toHaveCount(0);
      await screenshot(page, "frame-de");

      await side.getByRole("button", { name: "Setup" }).click();
      const tabs = page.getByRole("tablist");
      assert.deepEqual(await tabs.getByRole("tab").allTextContents(), ["Server", "Modelle", "Profile", "Einstellungen"]);
      await expect(tabs.getByRole("tab", { name: "Server" })).toHaveAttribute("aria-selected", "true");
      await expect(page.locator('[data-view="server"]')).toBeVisible();
      await screenshot(page, "setup-de");

      await tabs.getByRole("tab", { name: "Profile" }).click();
      await expect(page.locator('[data-view="profiles"]')).toBeVisible();
      await side.getByRole("button", { name: "Bild" }).click();
      await expect(page.getByRole("tablist")).toHaveCount(0);
      await side.getByRole("button", { name: "Setup" }).click();
      await expect(page.getByRole("tab", { name: "Profile" })).toHaveAttribute("aria-selected", "true");
      await expect(side.getByRole("button", { name: "Setup" })).toHaveAttribute("aria-current", "page");
      // All six views stay in the page; only one is shown.
      assert.equal(await page.locator("section.view").count(), 6);
      assert.equal(await page.locator("section.view:not([hidden])").count(), 1);
    }));

  it("switches the language of the whole page, an open dialog included, and keeps it", () =>
    withPanel({ init: notAccepted }, async (page) => {
      const terms = page.getByRole("dialog", { name: "Bevor es losgeht" });
      await expect(terms).toBeVisible();
      await screenshot(page, "terms-de");
      await terms.getByRole("button", { name: "English" }).click();

      const english = page.getByRole("dialog", { name: "Before you start" });
      await expect(english).toBeVisible();
      await expect(english.getByRole("button", { name: "Deutsch" })).toBeVisible();
      await expect(english.getByRole("button", { name: "I agree" })).toBeVisible();
      await expect(page.locator("nav.sidebar")).toContainText("Image");
      assert.equal(await page.evaluate(() => localStorage.getItem("velksd.lang")), "en");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      await screenshot(page, "terms-en");

      await english.getByRole("button", { name: "I agree" }).click();
      await expect(english).toBeHidden();
      await expect(page.locator(".lang-switch")).toHaveAttribute("title", "Auf Deutsch umschalten");
      await screenshot(page, "frame-en");

      await page.reload();
      await expect(page.locator("nav.sidebar").getByRole("button", { name: "Image" })).toBeVisible();
    }));
});

describe("the usage terms", () => {
  it("cannot be dismissed with Escape and save the acceptance onto the full settings", () =>
    withPanel({ init: notAccepted }, async (page) => {
      const terms = page.getByRole("dialog", { name: "Bevor es losgeht" });
      await expect(terms).toBeVisible();
      for (const point of ["verantwortlich", "Zustimmung", "Marken", "echt halten", "Fehler", "Lizenz"]) {
        await expect(terms.locator("ul.bullets")).toContainText(point);
      }
      // Twice: the second Escape without a gesture in between is the one the
      // platform may enforce.
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await expect(terms).toBeVisible();
      await expect(terms).toHaveAttribute("open", "");

      await terms.getByRole("button", { name: "Einverstanden" }).click();
      await expect(terms).toBeHidden();
      await expect.poll(() => callsOf(page, "SaveSettings")).toHaveLength(1);
      const [[saved]] = await callsOf(page, "SaveSettings");
      assert.equal(saved.terms_accepted, 1);
      assert.equal(saved.hf_token, "hf_keep");
      assert.equal(saved.active_model, "sd-turbo");
      assert.equal(saved.server_url, "http://127.0.0.1:18080");
    }));

  it("save nothing when the fresh settings cannot be read", () =>
    withPanel({ init: notAccepted }, async (page) => {
      const terms = page.getByRole("dialog", { name: "Bevor es losgeht" });
      await expect(terms).toBeVisible();
      await page.evaluate(() => window.velksdFake.answer("GetSettings", { error: "settings.json: kaputt" }));
      // Views read the settings at start too, before the terms show.
      const before = (await callsOf(page, "GetSettings")).length;
      await terms.getByRole("button", { name: "Einverstanden" }).click();
      await expect(terms).toBeHidden();
      await expect.poll(() => callsOf(page, "GetSettings")).toHaveLength(before + 1);
      assert.deepEqual(await callsOf(page, "SaveSettings"), []);
    }));

  it("quit through ConfirmClose without asking", () =>
    withPanel({ init: notAccepted }, async (page) => {
      await page.getByRole("dialog").getByRole("button", { name: "Beenden" }).click();
      await expect.poll(() => callsOf(page, "ConfirmClose")).toEqual([[false]]);
    }));
});

describe("failed calls", () => {
  it("show their message: a licence file that is missing, a version that cannot be read", () =>
    withPanel(
      {
        init: {
          ...notAccepted,
          answers: {
            OpenLegal: { error: "Lizenz.txt fehlt in /opt/velksd" },
            Version: { error: "boom" },
          },
        },
      },
      async (page) => {
        const terms = page.getByRole("dialog", { name: "Bevor es losgeht" });
        await terms.getByRole("button", { name: "Lizenz und Hinweise" }).click();
        await expect(terms.getByRole("alert")).toHaveText("Lizenz.txt fehlt in /opt/velksd");
        await screenshot(page, "terms-error-de");
        assert.deepEqual(await callsOf(page, "OpenLegal"), [["license.de"]]);
        await expect(terms).toBeVisible();
        await expect(page.locator(".footer-right")).toHaveText("v?");
      },
    ));
});

describe("the close confirmation", () => {
  it("names recent clients and passes the check box to ConfirmClose", () =>
    withPanel({ init: { state: { remoteClients: ["atelier-pc", "laptop-anna"] } } }, async (page) => {
      await page.locator("nav.sidebar").getByRole("button", { name: "Beenden" }).click();
      const dialog = page.getByRole("dialog", { name: "Bildserver wird beendet" });
      await expect(dialog).toBeVisible();
      await expect(dialog).toContainText("In der letzten halben Stunde haben Bilder angefordert: atelier-pc, laptop-anna");
      await screenshot(page, "close-de");
      await dialog.getByRole("checkbox", { name: "Nicht mehr fragen" }).check();
      await dialog.getByRole("button", { name: "Beenden" }).click();
      await expect(dialog).toBeHidden();
      await expect.poll(() => callsOf(page, "ConfirmClose")).toEqual([[true]]);
    }));

  it("without recent clients has no client line; keeping open calls nothing", () =>
    withPanel({}, async (page) => {
      await page.evaluate(() => window.velksdFake.emit("app:confirmClose", { remoteClients: null }));
      const dialog = page.getByRole("dialog", { name: "Bildserver wird beendet" });
      await expect(dialog).toBeVisible();
      await expect(dialog).not.toContainText("halben Stunde");
      await dialog.getByRole("checkbox").check();
      await dialog.getByRole("button", { name: "Offen lassen" }).click();
      await expect(dialog).toBeHidden();

      // A new request clears the check box; Escape keeps the window open too.
      await page.evaluate(() => window.velksdFake.emit("app:confirmClose", { remoteClients: [] }));
      await expect(dialog.getByRole("checkbox")).not.toBeChecked();
      await page.keyboard.press("Escape");
      await expect(dialog).toBeHidden();
      assert.deepEqual(await callsOf(page, "ConfirmClose"), []);
    }));
});

describe("dropped files", () => {
  it("never reach the web view's default outside a drop zone", () =>
    withPanel({}, async (page) => {
      const result = await page.evaluate(() => {
        const zone = document.createElement("div");
        zone.setAttribute("data-dropzone", "");
        document.body.append(zone);
        // Reports whether the event's default was prevented and which drop
        // effects were set on its way.
        const fire = (target, type) => {
          const dt = new DataTransfer();
          dt.items.add(new File(["x"], "photo.png", { type: "image/png" }));
          const effects = [];
          Object.defineProperty(dt, "dropEffect", { get: () => effects.at(-1) ?? "copy", set: (v) => effects.push(v) });
          const ev = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt });
          target.dispatchEvent(ev);
          return { prevented: ev.defaultPrevented, effects };
        };
        const page = document.querySelector(".content");
        const out = {
          overPage: fire(page, "dragover"),
          dropPage: fire(page, "drop"),
          overZone: fire(zone, "dragover"),
          dropZone: fire(zone, "drop"),
        };
        zone.remove();
        return out;
      });
      assert.deepEqual(result.overPage, { prevented: true, effects: ["none"] });
      assert.equal(result.dropPage.prevented, true);
      assert.deepEqual(result.overZone, { prevented: true, effects: [] });
      assert.equal(result.dropZone.prevented, true);
      assert.match(page.url(), /\?backend=fake$/);
    }));
});
