// The Bild and Video views in Chromium against the in-page fake, in German and
// in English, with a screenshot of each state.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { expect } from "./expect.mjs";
import { callsOf, panelSuite, screenshot } from "./harness.mjs";
import { dropPictures, pointer } from "./gestures.mjs";

const { models } = JSON.parse(readFileSync(new URL("../src/testing/catalogue.json", import.meta.url), "utf8"));

const onPanel = panelSuite();

// The labels the tests press, in both languages.
const L = {
  de: {
    generate: "Generieren", edit: "Bild ändern", layout: "Layout (Text & Objekte platzieren)", cancel: "Abbrechen",
    change: "Änderung", scene: "Szene – Stil und Gesamtbild", surface: "Layout-Fläche", reveal: "Im Ordner zeigen",
    animate: "Dieses Bild animieren", video: "Video", motion: "Bewegung", makeVideo: "Video erzeugen", sound: "Ton einrichten",
    switch: "Wechseln", zone: "Vorlage", image: "Bild", caption: "Beschreibung (Aussehen, Stil, Farbe …)",
    lettering: "Text, der im Bild stehen soll (Zeilenumbrüche werden übernommen)", saved: "Gespeichert mit Beschreibung (.md): ",
    cancelled: "Abgebrochen nach", models: "Modelle", starting: "Der Server startet",
  },
  en: {
    generate: "Generate", edit: "Edit image", layout: "Layout (place text & objects)", cancel: "Cancel",
    change: "Change", scene: "Scene – style and overall picture", surface: "Layout surface", reveal: "Show in folder",
    animate: "Animate this picture", video: "Video", motion: "Motion", makeVideo: "Make video", sound: "Set up sound",
    switch: "Switch", zone: "Source", image: "Image", caption: "Description (look, style, colour …)",
    lettering: "Text that should appear in the picture (line breaks are kept)", saved: "Saved with description (.md): ",
    cancelled: "Cancelled after", models: "Models", starting: "The server is starting",
  },
};

function init(over = {}) {
  const { status, gen, paths, ...rest } = over;
  return {
    state: {
      models,
      status: { modelId: "z-image-turbo", ...status },
      gen: { stepMs: 60, ...gen },
      ...(paths ? { paths } : {}),
      ...rest,
    },
  };
}

function withPanel(lang, over, fn) {
  return onPanel({ init: init(over), storage: { "velksd.lang": lang } }, (page) => fn(page, L[lang]));
}

const view = (page, id) => page.locator(`[data-view="${id}"]`);
const lastRequest = async (page, method) => (await callsOf(page, method)).at(-1)[0];

describe("a video with sound", () => {
  it("wakes the audio output at its first start only, not at each repeat", () =>
    withPanel(
      "de",
      { status: { modelId: "minimax-h3" }, models: models.map((m) => (m.id === "minimax-h3" ? { ...m, soundReady: true } : m)), gen: { stepMs: 20, videoSteps: 2 } },
      async (page, l) => {
        await page.locator("nav.sidebar").getByRole("button", { name: l.video }).click();
        const v = view(page, "video");
        await v.getByRole("textbox", { name: l.motion }).fill("She sings softly.");
        await v.getByRole("button", { name: l.makeVideo }).click();
        const video = v.locator("video");
        await expect(video).toBeVisible();
        assert.deepEqual(await video.evaluate((el) => [el.muted, el.autoplay, el.paused]), [false, false, true]);
        // Count the tones and the times the video came round again.
        await page.evaluate(() => {
          window.__tones = 0;
          window.__loops = 0;
          const start = OscillatorNode.prototype.start;
          OscillatorNode.prototype.start = function (...a) {
            window.__tones++;
            return start.apply(this, a);
          };
          const el = document.querySelector('[data-view="video"] video');
          let last = 0;
          el.addEventListener("timeupdate", () => {
            if (el.currentTime < last) window.__loops++;
            last = el.currentTime;
          });
        });
        // A click is the user's gesture that lets sound play.
        await v.locator(".view-head h1").click();
        await video.evaluate((el) => el.play());
        await page.waitForFunction(() => window.__loops >= 2, null, { timeout: 15_000 });
        assert.equal(await page.evaluate(() => window.__tones), 1);
        assert.equal(await video.evaluate((el) => el.muted), false);
      },
    ));
});

for (const lang of ["de", "en"]) {
  describe(`the Bild view (${lang})`, () => {
    it("makes a picture from a prompt, with progress, and shows where it was saved", () =>
      withPanel(lang, { gen: { stepMs: 120 } }, async (page, l) => {
        const v = view(page, "image");
        await expect(v.getByRole("button", { name: l.generate })).toBeVisible();
        await screenshot(page, `image-prompt-${lang}`);
        await v.getByRole("button", { name: l.generate }).click();
        await expect(v.locator(".progress.sampling")).toBeVisible();
        await screenshot(page, `image-running-${lang}`);
        await expect(v.locator(".saved")).toContainText(l.saved);
        const saved = (await v.locator(".saved").textContent()).slice(l.saved.length);
        assert.match(saved, /^\/home\/user\/\.cache\/VelkSd\/output\/\d{4}-\d\d-\d\d_\d{6}_z-image-turbo_\d+\.png$/);
        const req = await lastRequest(page, "GenerateImage");
        assert.equal(req.lang, lang);
        assert.deepEqual([req.width, req.height, req.steps, req.layout], [1024, 1024, 8, null]);
        await expect(v.locator(".view-head")).toContainText("1024×1024");
        await screenshot(page, `image-result-${lang}`);
        await v.getByRole("button", { name: l.reveal }).click();
        await expect.poll(() => page.evaluate(() => window.velksdFake.state.opened)).toEqual([`reveal:${saved}`]);
      }));

    it("cancels a job at mid-run and keeps the run before in the header", () =>
      withPanel(lang, { gen: { stepMs: 40 } }, async (page, l) => {
        const v = view(page, "image");
        await v.getByRole("button", { name: l.generate }).click();
        await expect(v.locator(".saved")).toBeVisible();
        const header = await v.locator(".view-head").textContent();
        await page.evaluate(() => (window.velksdFake.state.gen.stepMs = 250));
        await v.getByRole("button", { name: l.generate }).click();
        await expect(v.locator(".progress.sampling")).toBeVisible();
        await v.getByRole("button", { name: l.cancel }).click();
        await expect(v.locator(".note.amber")).toContainText(l.cancelled);
        await expect(v.locator(".empty")).toBeVisible();
        // The engine still works on it; its progress lines change nothing now.
        await page.evaluate(() => {
          window.velksdFake.emit("engine:progress", { kind: "sampling", step: 5, steps: 8, speed: "1.42it/s" });
          return new Promise((ok) => setTimeout(ok, 0));
        });
        assert.equal(await v.locator(".progress").count(), 0);
        assert.equal(await v.locator(".view-head").textContent(), header);
        await screenshot(page, `image-cancelled-${lang}`);
      }));

    it("changes two dropped pictures in edit mode", () =>
      withPanel(lang, { status: { modelId: "qwen-image-edit" } }, async (page, l) => {
        const v = view(page, "image");
        await v.getByRole("button", { name: l.edit, exact: true }).first().click();
        await dropPictures(page, v.getByRole("group", { name: l.zone }), [
          { name: "zug.png", w: 1600, h: 900, colour: "#2d5fa8" },
          { name: "wagen.png", w: 4000, h: 3000, colour: "#a83a2d" },
        ]);
        await expect(v.locator(".thumb-caption").nth(1)).toHaveText("2: wagen.png · 2048×1536");
        await expect(v.locator(".thumb-caption").nth(0)).toHaveText("1: zug.png · 1600×900");
        await v.getByRole("textbox", { name: l.change }).fill("Make the train blue and leave everything else unchanged.");
        await v.locator(".send").click();
        await expect(v.locator(".saved")).toBeVisible();
        const req = await lastRequest(page, "GenerateImage");
        assert.deepEqual(req.imageNames, ["zug.png", "wagen.png"]);
        assert.equal(req.images.length, 2);
        assert.ok(req.images.every((u) => u.startsWith("data:image/png;base64,")));
        // The first picture's aspect, on a grid of 32.
        assert.deepEqual([req.width, req.height], [1824, 1024]);
        await screenshot(page, `image-edit-${lang}`);
      }));

    it("draws, moves and resizes a layout with the pointer and sends it", () =>
      withPanel(lang, { status: { modelId: "moss-image" } }, async (page, l) => {
        const v = view(page, "image");
        await v.getByRole("button", { name: l.layout }).click();
        await v.getByRole("textbox", { name: l.scene }).fill("A cream travel poster with a bold title.");
        const canvas = v.getByRole("application", { name: l.surface });
        const { at, drag } = await pointer(page, canvas);
        await drag(at(0.1, 0.1), at(0.9, 0.3));
        await drag(at(0.2, 0.5), at(0.6, 0.9));
        // Too small a box is dropped again.
        await drag(at(0.7, 0.7), at(0.71, 0.9));
        await expect(v.locator(".layout-box")).toHaveCount(2);
        // Move the second box right, then resize it past the canvas' corner.
        await drag(at(0.4, 0.7), at(0.5, 0.7));
        const handle = await v.locator(".layout-box").nth(1).locator(".box-handle").boundingBox();
        await drag([handle.x + 5, handle.y + 5], at(1.2, 1.2));
        await v.getByPlaceholder(l.caption).nth(0).fill("Large dark-blue title at the top.");
        await v.getByPlaceholder(l.lettering).nth(0).fill("EXPLORE");
        await v.locator(".layout-items select").nth(1).selectOption("object");
        await v.getByPlaceholder(l.caption).nth(1).fill("A flat blue mountain.");
        await screenshot(page, `image-layout-${lang}`);
        await v.getByRole("button", { name: l.generate }).click();
        await expect(v.locator(".saved")).toBeVisible();
        const req = await lastRequest(page, "GenerateImage");
        assert.equal(req.prompt, "");
        assert.equal(req.layout.summary.caption, "A cream travel poster with a bold title.");
        const [title, mountain] = req.layout.items;
        assert.deepEqual([title.label, title.text, mountain.label, mountain.text], ["text", "EXPLORE", "object", ""]);
        const near = (got, want) => got.every((g, i) => Math.abs(g - want[i]) <= 12);
        assert.ok(near(title.bbox, [102, 102, 922, 307]), `title ${title.bbox}`);
        assert.ok(near(mountain.bbox, [307, 512, 1024, 1024]), `mountain ${mountain.bbox}`);
        await screenshot(page, `image-layout-result-${lang}`);
        // Backspace in a caption edits the caption; pressing a box leaves the
        // field, and Delete then removes the box.
        await v.getByPlaceholder(l.caption).nth(1).press("Backspace");
        await expect(v.locator(".layout-box")).toHaveCount(2);
        await v.locator(".layout-box").nth(0).click();
        await page.keyboard.press("Delete");
        await expect(v.locator(".layout-box")).toHaveCount(1);
        await expect(v.locator(".layout-box")).toContainText("A flat blue mountain");
      }));

    it("switches from a running video model to an image model", () =>
      withPanel(lang, { status: { modelId: "wan2.1-t2v-1.3b" } }, async (page, l) => {
        const v = view(page, "image");
        const box = v.locator(".switcher");
        await expect(box).toBeVisible();
        assert.equal(await v.getByRole("button", { name: l.generate }).isDisabled(), true);
        await box.getByRole("combobox", { name: l.models }).selectOption("qwen-image-edit");
        await screenshot(page, `image-switcher-${lang}`);
        await box.getByRole("button", { name: l.switch }).click();
        await expect.poll(() => callsOf(page, "SwitchModel")).toEqual([["qwen-image-edit"]]);
        assert.equal(await page.evaluate(() => localStorage.getItem("velksd.lastImageModel")), "qwen-image-edit");
        await expect(v.locator(".note.amber")).toContainText(l.starting);
        // The frame's next status poll sees the restarted server.
        await expect(v.locator(".switcher")).toHaveCount(0);
        await expect(v.locator(".note.amber")).toHaveCount(0);
        assert.equal(await v.getByRole("button", { name: l.generate }).isDisabled(), false);
      }));
  });

  describe(`the Video view (${lang})`, () => {
    it("plays a video job in the player and shows where it was saved", () =>
      withPanel(lang, { status: { modelId: "wan2.1-t2v-1.3b" }, gen: { stepMs: 150, videoSteps: 6 } }, async (page, l) => {
        await page.locator("nav.sidebar").getByRole("button", { name: l.video }).click();
        const v = view(page, "video");
        await v.getByRole("textbox", { name: l.motion }).fill("Static camera. A gentle breeze moves the grass.");
        await v.getByRole("button", { name: l.makeVideo }).click();
        await expect(v.locator(".progress .bar")).toBeVisible();
        await screenshot(page, `video-running-${lang}`);
        await expect(v.locator(".saved")).toContainText(l.saved);
        assert.match(await v.locator(".saved").textContent(), /_wan2\.1-t2v-1\.3b_\d+\.webm$/);
        const video = v.locator("video");
        await page.waitForFunction(() => document.querySelector('[data-view="video"] video')?.currentTime > 0.2);
        assert.equal(await video.evaluate((el) => el.muted && el.loop && el.src.startsWith("blob:")), true);
        const req = await lastRequest(page, "GenerateVideo");
        assert.deepEqual([req.width, req.height, req.seconds, req.image], [1280, 704, 2, ""]);
        await screenshot(page, `video-result-${lang}`);
      }));

    it("animates the picture of the Bild view", () =>
      withPanel(lang, {}, async (page, l) => {
        const img = view(page, "image");
        await img.getByRole("button", { name: l.generate }).click();
        await img.getByRole("button", { name: l.animate }).click();
        const v = view(page, "video");
        await expect(v).toBeVisible();
        await expect(v.locator(".thumb-caption")).toContainText("z-image-turbo");
        await expect(v.locator(".thumb-caption")).toContainText("1024×1024");
        await expect(v.getByRole("combobox", { name: /Format/ })).toHaveCount(0);
        await screenshot(page, `video-start-picture-${lang}`);
      }));

    it("shows the sound set-up for a model with sound and no ffmpeg", () =>
      withPanel(
        lang,
        { status: { modelId: "minimax-h3" }, paths: { os: "windows", ffmpeg: "", ffmpegDir: "C:\\Programme\\VelkSd\\ffmpeg" } },
        async (page, l) => {
          await page.locator("nav.sidebar").getByRole("button", { name: l.video }).click();
          const v = view(page, "video");
          await v.getByRole("button", { name: l.sound }).click();
          const dialog = page.getByRole("dialog");
          await expect(dialog).toBeVisible();
          await screenshot(page, `video-sound-${lang}`);
          await page.keyboard.press("Escape");
          await expect(dialog).toBeHidden();
          await expect(v.getByRole("button", { name: l.sound })).toBeVisible();
          await screenshot(page, `video-view-${lang}`);
        },
      ));
  });
}
