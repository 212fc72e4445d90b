// The Bild and Video views against the real App: jobs go through the native
// side to the real velksd-server and the fake engine, results land in the
// install's output folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { access, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { expect } from "../expect.mjs";
import { appScreenshot, appSuite } from "../apphost.mjs";
import { dropPictures, pointer } from "../gestures.mjs";

const withApp = appSuite();

// A small catalogue of the kinds the views tell apart: an image model that
// takes layouts, one that changes pictures, and a video model. The engine
// fake behaves by the model file's content.
const CATALOGUE = {
  models: [
    {
      id: "poster",
      name: "Poster Image",
      file_name: "poster.gguf",
      enabled: true,
      layout: true,
      max_pixels: 2097152,
      default_args: ["--cfg-scale", "3.5", "--steps", "4"],
    },
    { id: "retouch", name: "Retouch Edit", file_name: "retouch.gguf", enabled: true, edit: true },
    { id: "clip", name: "Clip Video", file_name: "clip.gguf", enabled: true, video: { fps: 24, max_seconds: 3 } },
  ],
};
const WEIGHTS = { poster: "image weights", retouch: "edit weights", clip: "FAKE-VIDEO weights" };

// The install's files for the models that count as downloaded; of these the
// catalogue's first is the one the panel starts with.
function install(...ids) {
  const files = { "config/models.json": JSON.stringify(CATALOGUE, null, 2) };
  for (const id of ids) files[`models/${id}.gguf`] = WEIGHTS[id];
  return files;
}

const L = {
  de: {
    agree: "Einverstanden", generate: "Generieren", editMode: "Bild ändern", layout: "Layout (Text & Objekte platzieren)",
    cancel: "Abbrechen", change: "Änderung", scene: "Szene – Stil und Gesamtbild", surface: "Layout-Fläche",
    zone: "Vorlage", caption: "Beschreibung (Aussehen, Stil, Farbe …)",
    lettering: "Text, der im Bild stehen soll (Zeilenumbrüche werden übernommen)",
    saved: "Gespeichert mit Beschreibung (.md): ", reveal: "Im Ordner zeigen", cancelled: "Abgebrochen nach", lastRun: "letzter Lauf",
    video: "Video", motion: "Bewegung", animate: "Dieses Bild animieren",
    patience: "Ein Video dauert je nach Grafikkarte mehrere Minuten.", makeVideo: "Video erzeugen",
    needsVideo: "Für Videos muss ein Videomodell laufen.", starting: "Der Server startet", negative: "Negativer Prompt", steps: "Schritte", edge: "Kurze Kante", prompt: "Prompt",
  },
  en: {
    agree: "I agree", generate: "Generate", editMode: "Edit image", layout: "Layout (place text & objects)",
    cancel: "Cancel", change: "Change", scene: "Scene – style and overall picture", surface: "Layout surface",
    zone: "Source", caption: "Description (look, style, colour …)",
    lettering: "Text that should appear in the picture (line breaks are kept)",
    saved: "Saved with description (.md): ", reveal: "Show in folder", cancelled: "Cancelled after", lastRun: "last run",
    video: "Video", motion: "Motion", animate: "Animate this picture",
    patience: "Depending on the graphics card a video takes several minutes.", makeVideo: "Make video",
    needsVideo: "Videos need a video model to be running.", starting: "The server is starting", negative: "Negative prompt", steps: "Steps", edge: "Short edge", prompt: "Prompt",
  },
};

// A bridge call from outside the page, with the page's session.
async function callApp(host, method, ...args) {
  const r = await host.request("/bridge/call", { method: "POST", body: JSON.stringify({ id: 1, method, args }) });
  const answer = JSON.parse(r.body);
  assert.equal(answer.ok, true, r.body);
  return answer.result;
}

const view = (page, id) => page.locator(`[data-view="${id}"]`);

// The engine's record file lies outside the install, which the host removes.
let records;
before(async () => {
  records = await mkdtemp(join(tmpdir(), "velksd-e2e-record-"));
});
after(async () => {
  await rm(records, { recursive: true, force: true });
});
let runs = 0;
// A video the engine hands back: a test pattern that shows in a screenshot,
// as the engine's encoder writes it (VP9 in WebM).
async function patternVideo() {
  const file = join(records, `pattern-${++runs}.webm`);
  const ff = spawn("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x176:rate=24:duration=2",
    "-c:v", "libvpx-vp9", "-b:v", "200k", "-y", file], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  ff.stderr.on("data", (d) => (err += d));
  const code = await new Promise((ok) => ff.on("exit", ok));
  assert.equal(code, 0, `ffmpeg: ${err}`);
  return file;
}
const recordFile = () => join(records, `engine-${++runs}.jsonl`);

async function engineRequests(file) {
  const text = await readFile(file, "utf8").catch(() => "");
  return text
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((r) => r.event === "request" && r.method === "POST");
}

// The terms taken, the server up: the view's send button can be pressed once
// its inputs are filled.
async function openView(page, l, id) {
  await page.getByRole("dialog").getByRole("button", { name: l.agree }).click();
  if (id !== "image") await page.locator("nav.sidebar").getByRole("button", { name: l.video }).click();
  const v = view(page, id);
  await expect(v).toBeVisible();
  await expect(v.getByText(l.starting)).toHaveCount(0);
  return v;
}

const savedPath = async (v, l) => {
  await expect(v.locator(".saved")).toContainText(l.saved);
  return (await v.locator(".saved").textContent()).slice(l.saved.length);
};

async function assertSaved(path, dir, ext) {
  assert.ok(path.startsWith(join(dir, "output") + "/"), path);
  assert.ok(path.endsWith(ext), path);
  await access(path);
  const md = await readFile(path.slice(0, -ext.length) + ".md", "utf8");
  assert.ok(md.includes(path.split("/").at(-1)), `the record links ${path}:\n${md}`);
  return md;
}

// A PNG from the page, for files the window's drop hook reads.
async function pngFile(page, path, colour) {
  const b64 = await page.evaluate(async (colour) => {
    const c = document.createElement("canvas");
    c.width = 320;
    c.height = 240;
    const g = c.getContext("2d");
    g.fillStyle = colour;
    g.fillRect(0, 0, 320, 240);
    return c.toDataURL("image/png").split(",")[1];
  }, colour);
  await writeFile(path, Buffer.from(b64, "base64"));
}

for (const lang of ["de", "en"]) {
  const l = L[lang];
  const storage = { "velksd.lang": lang };

  describe(`the Bild view on the real App (${lang})`, () => {
    it("makes a picture from a prompt, saves it with its record and shows its folder", () => {
      const opened = recordFile();
      const record = recordFile();
      // No desktop bus here: the folder goes to the opener.
      const env = { FAKE_XDG_OPEN_RECORD: opened, DBUS_SESSION_BUS_ADDRESS: `unix:path=${opened}.no-bus`, FAKE_SD_RECORD: record };
      return withApp({ files: install("poster"), storage, env }, async ({ page, host }) => {
        const v = await openView(page, l, "image");
        await v.getByRole("textbox", { name: l.prompt, exact: true }).fill("A lighthouse on a cliff at dusk, oil painting.");
        // The model's guidance above 1 offers the negative prompt.
        await v.getByRole("textbox", { name: l.negative }).fill("  blurry, watermark ");
        // The model's default steps came from its catalogue entry.
        assert.equal(await v.getByRole("spinbutton", { name: l.steps }).inputValue(), "4");
        await v.getByRole("spinbutton", { name: "Seed" }).fill("1234");
        await v.getByRole("combobox", { name: l.edge }).selectOption("768");
        await v.getByRole("combobox", { name: "Format" }).selectOption("16:9");
        await v.getByRole("button", { name: l.generate }).click();
        const path = await savedPath(v, l);
        await expect(v.locator(".result img")).toBeVisible();
        assert.match(path, /_poster_1234\.png$/);
        const md = await assertSaved(path, host.install, ".png");
        assert.ok(md.includes("A lighthouse on a cliff at dusk, oil painting."), md);
        await expect(v.locator(".view-head")).toContainText(`${l.lastRun}: 1344×768`);
        const [req] = await engineRequests(record);
        const sent = JSON.parse(req.body);
        assert.deepEqual(
          [sent.prompt, sent.negative_prompt, sent.width, sent.height, sent.steps, sent.seed],
          ["A lighthouse on a cliff at dusk, oil painting.", "blurry, watermark", 1344, 768, 4, 1234],
        );
        await appScreenshot(page, `app-image-prompt-${lang}`);
        await v.getByRole("button", { name: l.reveal }).click();
        await expect.poll(async () => (await readFile(opened, "utf8").catch(() => "")).trim()).toEqual(
          JSON.stringify({ argv: [join(host.install, "output")] }),
        );
      });
    });

    it("cancels a job at mid-run and keeps the run before", () => {
      const record = recordFile();
      return withApp(
        { files: install("poster"), storage, env: { FAKE_SD_DELAY_MS: "2500", FAKE_SD_RECORD: record } },
        async ({ page, host }) => {
          const v = await openView(page, l, "image");
          await v.getByRole("button", { name: l.generate }).click();
          const first = await savedPath(v, l);
          const header = await v.locator(".view-head").textContent();
          await v.getByRole("button", { name: l.generate }).click();
          await expect(v.locator(".progress .bar")).toBeVisible();
          await v.getByRole("button", { name: l.cancel }).click();
          await expect(v.locator(".note.amber")).toContainText(l.cancelled);
          await expect(v.locator(".empty")).toBeVisible();
          assert.equal(await v.locator(".view-head").textContent(), header);
          await assertSaved(first, host.install, ".png");
          // The engine got both jobs; the second one's picture is dropped.
          assert.equal((await engineRequests(record)).length, 2);
          await expect(v.getByRole("button", { name: l.generate })).toBeVisible();
        },
      );
    });

    it("changes two dropped pictures; the window's report of the same drop adds nothing", () => {
      const record = recordFile();
      return withApp({ files: install("retouch"), storage, env: { FAKE_SD_RECORD: record } }, async ({ page, host }) => {
        const v = await openView(page, l, "image");
        await v.getByRole("button", { name: l.editMode, exact: true }).first().click();
        const zone = v.getByRole("group", { name: l.zone });
        await dropPictures(page, zone, [
          { name: "zug.png", w: 1600, h: 900, colour: "#2d5fa8" },
          { name: "wagen.png", w: 4000, h: 3000, colour: "#a83a2d" },
        ]);
        const captions = v.locator(".thumb-caption");
        await expect(captions).toHaveCount(2);
        // The window reports the same drop, then another one of its own.
        for (const [name, colour] of [["zug.png", "#2d5fa8"], ["wagen.png", "#a83a2d"], ["haus.png", "#3a8a4d"]]) {
          await pngFile(page, join(host.root, name), colour);
        }
        await host.drop([join(host.root, "zug.png"), join(host.root, "wagen.png")]);
        await host.drop([join(host.root, "haus.png")]);
        await expect(captions).toHaveCount(3);
        await expect(captions.nth(0)).toHaveText("1: zug.png · 1600×900");
        await expect(captions.nth(1)).toHaveText("2: wagen.png · 2048×1536");
        await expect(captions.nth(2)).toHaveText("3: haus.png · 320×240");
        await v.getByRole("textbox", { name: l.change }).fill("Make the train blue and leave everything else unchanged.");
        await appScreenshot(page, `app-image-edit-${lang}`);
        await v.locator(".send").click();
        const path = await savedPath(v, l);
        assert.match(path, /_retouch_\d+\.png$/);
        const md = await assertSaved(path, host.install, ".png");
        for (const name of ["zug.png", "wagen.png", "haus.png"]) assert.ok(md.includes(name), `${name} in:\n${md}`);
        // One job for the engine, the pictures along with it.
        const reqs = await engineRequests(record);
        assert.equal(reqs.length, 1);
        assert.ok(reqs[0].body_len > 3 * 1000, `${reqs[0].body_len} bytes`);
        await appScreenshot(page, `app-image-edit-result-${lang}`);
      });
    });

    it("sends a layout drawn with the pointer to the engine", () => {
      const record = recordFile();
      return withApp({ files: install("poster"), storage, env: { FAKE_SD_RECORD: record } }, async ({ page, host }) => {
        const v = await openView(page, l, "image");
        await v.getByRole("button", { name: l.layout }).click();
        await v.getByRole("textbox", { name: l.scene }).fill("A cream travel poster with a bold title.");
        const canvas = v.getByRole("application", { name: l.surface });
        const { at, drag } = await pointer(page, canvas);
        await drag(at(0.1, 0.1), at(0.9, 0.3));
        await drag(at(0.2, 0.5), at(0.6, 0.9));
        await expect(v.locator(".layout-box")).toHaveCount(2);
        await v.getByPlaceholder(l.caption).nth(0).fill("Large dark-blue title at the top.");
        await v.getByPlaceholder(l.lettering).nth(0).fill("EXPLORE");
        await v.locator(".layout-items select").nth(1).selectOption("object");
        await v.getByPlaceholder(l.caption).nth(1).fill("A flat blue mountain.");
        await page.evaluate(() => document.querySelector(".content").scrollTo(0, 0));
        await appScreenshot(page, `app-image-layout-${lang}`);
        await v.getByRole("button", { name: l.generate }).click();
        const path = await savedPath(v, l);
        const md = await assertSaved(path, host.install, ".png");
        assert.ok(md.includes("A cream travel poster with a bold title."), md);
        const [req] = await engineRequests(record);
        const prompt = JSON.parse(req.body).prompt;
        for (const part of ["A cream travel poster with a bold title.", "EXPLORE", "Large dark-blue title", "A flat blue mountain."]) {
          assert.ok(prompt.includes(part), `${part} in the engine's prompt:\n${prompt}`);
        }
        await appScreenshot(page, `app-image-layout-result-${lang}`);
      });
    });
  });

  describe(`the Video view on the real App (${lang})`, () => {
    it("animates the Bild view's picture after a model switch, plays the video, keeps it on a cancel", async () => {
      const video = await patternVideo();
      const record = recordFile();
      const env = { FAKE_SD_VIDEO_FILE: video, FAKE_SD_DELAY_MS: "1500", FAKE_SD_RECORD: record };
      await withApp({ files: install("poster", "clip"), storage, env }, async ({ page, host }) => {
        const img = await openView(page, l, "image");
        // A small start picture keeps the engine's recorded request readable.
        await img.getByRole("combobox", { name: l.edge }).selectOption("512");
        await img.getByRole("button", { name: l.generate }).click();
        const picture = (await savedPath(img, l)).split("/").at(-1);
        await img.getByRole("button", { name: l.animate }).click();
        const v = view(page, "video");
        await expect(v).toBeVisible();
        await expect(v.locator(".thumb-caption")).toHaveText(`${picture} · 512×512`);

        const switcher = v.locator(".switcher");
        await expect(switcher).toContainText(l.needsVideo);
        // The one video model on disk is offered by name.
        await switcher.getByRole("button", { name: /Clip Video/ }).click();
        // The frame's status poll sees the server run the new model.
        await expect(switcher).toHaveCount(0);
        assert.equal((await callApp(host, "ServerStatus")).modelId, "clip");

        await v.getByRole("textbox", { name: l.motion }).fill("Static camera. A gentle breeze moves the grass.");
        const send = v.getByRole("button", { name: l.makeVideo });
        await send.click();
        await expect(v.getByRole("status")).toContainText(l.patience);
        const path = await savedPath(v, l);
        assert.match(path, /_clip_\d+\.webm$/);
        const md = await assertSaved(path, host.install, ".webm");
        for (const part of ["Static camera. A gentle breeze moves the grass.", picture]) assert.ok(md.includes(part), `${part} in:\n${md}`);
        await page.waitForFunction(() => {
          const el = document.querySelector('[data-view="video"] video');
          return el && !el.paused && el.readyState >= 2 && el.currentTime > 0.3;
        });
        const player = v.locator("video");
        const shown = await player.evaluate((el) => [el.muted, el.loop, el.src, el.videoWidth]);
        assert.deepEqual([shown[0], shown[1], shown[2].slice(0, 5), shown[3]], [true, true, "blob:", 320]);
        await appScreenshot(page, `app-video-result-${lang}`);
        // The engine got the start picture without its data-address prefix,
        // the frames for 2 s at the model's rate and the seed the file is named by.
        const job = JSON.parse((await engineRequests(record)).find((r) => r.path.endsWith("/vid_gen")).body);
        assert.deepEqual(
          [job.prompt, job.width, job.height, job.fps, job.video_frames, `_clip_${job.seed}.webm`],
          ["Static camera. A gentle breeze moves the grass.", 960, 960, 24, 49, path.slice(path.lastIndexOf("_clip_"))],
        );
        assert.ok(Buffer.from(job.init_image, "base64").subarray(1, 4).toString() === "PNG", job.init_image.slice(0, 40));

        // A second job, cancelled: the video before stays.
        await send.click();
        await expect(v.getByRole("status")).toBeVisible();
        await v.getByRole("button", { name: l.cancel }).click();
        await expect(v.locator(".note.amber")).toContainText(l.cancelled);
        await expect(v.getByRole("status")).toHaveCount(0);
        assert.equal(await player.evaluate((el) => el.src), shown[2]);
        await expect(v.locator(".saved")).toContainText(path);
        await appScreenshot(page, `app-video-cancelled-${lang}`);
      });
    });
  });
}
