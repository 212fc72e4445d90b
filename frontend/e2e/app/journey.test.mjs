// A new user's whole way through the real App, in one run: from an empty
// install with the usage terms to a closed window that leaves nothing
// running. The models come from a file host on loopback, velksd-server is
// the real one and the engine the fake; a screenshot is taken at each stage.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { appendFile, readFile } from "node:fs/promises";
import { basename, join } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { expect } from "../expect.mjs";
import { launchBrowser, openPage } from "../harness.mjs";
import { appScreenshot, exists, settingsWithOwnPorts, startAppHost } from "../apphost.mjs";
import { startFileHost } from "./filehost.mjs";

const repo = fileURLToPath(new URL("../../../", import.meta.url));

// Starting the server, loading the model and the 3 s status poll take
// longer than expect()'s ten seconds on a loaded machine.
const SLOW_MS = 90_000;

const view = (page, id) => page.locator(`[data-view="${id}"]`);
const side = (page, name) => page.locator("nav.sidebar").getByRole("button", { name, exact: true });
const visible = (loc, timeout = SLOW_MS) => loc.waitFor({ state: "visible", timeout });

// The shipped catalogue with every download address on the file host, the
// path kept; the bodies of the files the journey fetches go there too, each
// under every path of its name. The
// first model also edits, so one download serves the prompt and the edit.
async function catalogueOn(host, bodies) {
  const cat = JSON.parse(await readFile(join(repo, "config", "models.json"), "utf8"));
  const paths = {};
  for (const m of cat.models) {
    for (const [k, v] of Object.entries(m)) {
      if (typeof v === "string" && k.endsWith("url") && v.startsWith("https://")) {
        const path = new URL(v).pathname;
        (paths[basename(path)] ??= []).push(path);
        m[k] = host.url(path);
      }
    }
    if (m.id === "z-image-turbo") m.edit = true;
  }
  // Some file names stand under several paths of the catalogue.
  for (const [name, { body, ...opts }] of Object.entries(bodies)) {
    for (const path of paths[name]) host.put(path, body, opts);
  }
  return { text: JSON.stringify(cat, null, 2), paths };
}

// until retries the check until it holds, for what takes longer than
// expect()'s ten seconds.
async function until(check, what, ms = SLOW_MS) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`${what} (after ${ms} ms)`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

const pidFile = (host) => join(host.folders.XDG_CACHE_HOME, "VelkSd", ".velksd-server.pid");

function localStamp(d) {
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// The provenance fields of a saved picture as exiftool reads them; null
// without exiftool (scripts/install-deps installs it).
function provenance(png) {
  const r = spawnSync("exiftool", ["-j", "-n", "-XMP-iptcExt:DigitalSourceType", "-XMP:AISystemUsed", png], {
    encoding: "utf8",
  });
  if (r.error || r.status !== 0) return null;
  const [{ DigitalSourceType, AISystemUsed }] = JSON.parse(r.stdout);
  return { DigitalSourceType, AISystemUsed };
}
const IPTC = "http://cv.iptc.org/newscodes/digitalsourcetype/";

// The saved picture's path from "Gespeichert mit Beschreibung (.md): …".
async function savedPath(v, previous) {
  const line = v.locator(".saved");
  let text = "";
  await expect.poll(async () => {
    text = (await line.textContent()) ?? "";
    return text.startsWith("Gespeichert mit Beschreibung (.md): ") && !text.endsWith(previous ?? "\0");
  }).toEqual(true);
  return text.slice("Gespeichert mit Beschreibung (.md): ".length);
}

// Once the window has closed, the page's polls and its event stream meet a
// host that is gone; those failures belong to the closed window.
function afterClose(problems) {
  return problems
    .split("\n")
    .filter((l) => l && !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|Failed to fetch/.test(l));
}

// The journey itself, with Chromium launched for it.
async function journey() {
  const browser = await launchBrowser();
  try {
    await walk(browser);
  } finally {
    await browser.close();
  }
}

async function walk(browser) {
  const mib = (n, head) => Buffer.concat([Buffer.from(head), Buffer.alloc(n * 1048576 - head.length, 0x2e)]);
  const files = await startFileHost();
  // The first file comes slowly and stops half way until the test has seen
  // its progress.
  const main = "z_image_turbo-Q4_K.gguf";
  const catalogue = await catalogueOn(files, {
    [main]: { body: mib(4, "weights"), pace: { bytes: 262144, ms: 100 }, holdAt: 2 * 1048576 },
    "ae.safetensors": { body: mib(1, "vae") },
    "Qwen3-4B-Instruct-2507-Q4_K_M.gguf": { body: mib(1, "llm") },
    "wan2.1_t2v_1.3B_fp16.safetensors": { body: mib(2, "FAKE-VIDEO wan") },
    "wan_2.1_vae.safetensors": { body: mib(1, "vae") },
    "umt5-xxl-encoder-Q8_0.gguf": { body: mib(1, "t5") },
  });
  // In the machine's shared network the server gets ports of its own, so it
  // never meets those of other tests; in its own network the shipped ones.
  const install = { "config/models.json": catalogue.text };
  if (!process.env[OWN_NETWORK]) install["config/settings.json"] = await settingsWithOwnPorts();
  let host;
  let panel;
  let failure;
  try {
    host = await startAppHost({
      env: { FAKE_SD_DELAY_MS: "600" },
      files: install,
    });
    panel = await openPage(browser, host.url);
    const page = panel.page;
    const shot = (name) => appScreenshot(page, `journey-${name}`);

    // The usage terms come first; accepted, they are stored.
    const terms = page.getByRole("dialog", { name: "Bevor es losgeht" });
    await visible(terms);
    await shot("01-terms");
    await terms.getByRole("button", { name: "Einverstanden" }).click();
    await expect(terms).toBeHidden();

    // No model yet: the Bild view offers the first download.
    const img = view(page, "image");
    const offer = img.getByRole("button", { name: /^Z-Image Turbo herunterladen \(0,0 GB, bei 50 MBit\/s etwa 5 Minuten\)$/ });
    await visible(offer);
    assert.equal(JSON.parse(await readFile(join(host.install, "settings.json"), "utf8")).terms_accepted, 1);
    await shot("02-first-model");
    await offer.click();

    // The transfer reports progress while the host holds the first file.
    await visible(img.getByText(`Lade ${main}`));
    await expect(img.locator(".first-progress")).toContainText(" %");
    await shot("03-downloading");
    files.release(catalogue.paths[main][0]);

    // Done: the automatic start brings the server up with the new model.
    const generate = img.getByRole("button", { name: "Generieren" });
    await visible(generate);
    await page.waitForFunction(
      () => !document.querySelector('[data-view="image"] .send')?.disabled,
      null,
      { timeout: SLOW_MS },
    );
    for (const f of [main, "ae.safetensors", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"]) {
      const gets = files.requests.filter((r) => r.method === "GET" && catalogue.paths[f].includes(r.path));
      assert.equal(gets.length, 1, `one transfer of ${f}`);
      assert.equal(await exists(join(host.install, "models", f)), true, f);
    }
    await shot("04-server-up");

    // A prompt picture, saved with its record beside it.
    await img.getByRole("textbox", { name: "Prompt" }).fill("A lighthouse on a cliff at dusk, watercolour.");
    await generate.click();
    await visible(img.locator(".result-picture"));
    const first = await savedPath(img);
    assert.match(first, /_z-image-turbo_\d+\.png$/);
    const png = await readFile(first);
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    const record = await readFile(first.replace(/\.png$/, ".md"), "utf8");
    assert.match(record, /A lighthouse on a cliff at dusk, watercolour\./);
    assert.match(record, /z-image-turbo/);
    const mark = provenance(first);
    if (mark) assert.deepEqual(mark, { DigitalSourceType: `${IPTC}trainedAlgorithmicMedia`, AISystemUsed: "z-image-turbo" });
    await shot("05-image");

    // An edit of that picture, dropped onto the window.
    await img.getByRole("button", { name: "Bild ändern", exact: true }).first().click();
    await host.drop([first]);
    await expect(img.locator(".thumb-caption")).toHaveText(`${basename(first)} · 1024×1024`);
    await img.getByRole("textbox", { name: "Änderung" }).fill("Make the lighthouse red.");
    await img.locator(".send").click();
    const edited = await savedPath(img, first);
    const editRecord = await readFile(edited.replace(/\.png$/, ".md"), "utf8");
    assert.match(editRecord, /Make the lighthouse red\./);
    assert.ok(editRecord.includes(basename(first)), editRecord);
    const editMark = provenance(edited);
    if (editMark) {
      const composite = { DigitalSourceType: `${IPTC}compositeWithTrainedAlgorithmicMedia`, AISystemUsed: "z-image-turbo" };
      assert.deepEqual(editMark, composite);
    }
    await shot("06-edit");

    // Video: the video model is fetched through the download dialog, the
    // server switched to it, and the job's film plays.
    await side(page, "Video").click();
    const vid = view(page, "video");
    const load = vid.getByRole("button", { name: /^Wan 2\.1 T2V 1\.3B \(Video\) laden \(/ });
    await visible(load);
    await load.click();
    const ask = page.getByRole("dialog", { name: "Modell herunterladen" });
    await visible(ask);
    await expect(ask).toContainText("Es werden noch 0,0 GB geladen.");
    await shot("07-video-download");
    await ask.getByRole("button", { name: "Herunterladen" }).click();
    const switchTo = vid.getByRole("button", { name: "Zu Wan 2.1 T2V 1.3B (Video) wechseln" });
    await visible(switchTo);
    await switchTo.click();
    const motion = vid.getByRole("textbox", { name: "Bewegung" });
    await visible(motion);
    await motion.fill("Waves roll against the cliff.");
    const make = vid.getByRole("button", { name: "Video erzeugen" });
    await page.waitForFunction(
      () => document.querySelector('[data-view="video"] .send')?.disabled === false,
      null,
      { timeout: SLOW_MS },
    );
    await make.click();
    const film = await savedPath(vid);
    assert.match(film, /_wan2\.1-t2v-1\.3b_\d+\.webm$/);
    assert.equal((await readFile(film)).subarray(0, 4).toString("hex"), "1a45dfa3", "a WebM file");
    assert.equal(await exists(film.replace(/\.webm$/, ".md")), true);
    await page.waitForFunction(() => document.querySelector('[data-view="video"] video')?.currentTime > 0.2, null, {
      timeout: SLOW_MS,
    });

    // The one stage in English, then back.
    await page.locator("nav.sidebar .lang-switch").click();
    await expect(side(page, "Image")).toBeVisible();
    await expect(vid.getByRole("button", { name: "Make video" })).toBeVisible();
    await shot("08-video-en");
    await page.locator("nav.sidebar .lang-switch").click();
    await expect(side(page, "Bild")).toBeVisible();

    // The Server view: the live log, the engine unloaded, the server stopped.
    await side(page, "Setup").click();
    const srv = view(page, "server");
    await expect(srv.locator(".view-head")).toContainText("läuft – PID");
    await expect(srv.getByRole("log")).toContainText("[stdout]");
    await expect(srv.getByRole("log")).toContainText("[sd]");
    await shot("09-server");
    // The server holds the engine a while after a film was picked up; the
    // offer to unload comes once that ends. Waiting for the hold first keeps
    // an offer left from before the film (the view polls every 2 s) unused.
    await expect(srv.locator(".engine")).toContainText("Modell geladen – rechnet gerade");
    const unload = srv.getByRole("button", { name: "Jetzt entladen" });
    await visible(unload);
    await unload.click();
    await expect(srv.locator(".engine")).toContainText("Modell entladen – wird beim nächsten Auftrag geladen");
    await shot("10-unloaded");
    await srv.getByRole("button", { name: "Stoppen" }).click();
    await expect(srv.locator(".view-head")).toContainText("gestoppt");
    // The page learns of the exit before the stop has tidied up.
    await until(async () => !(await exists(pidFile(host))), "the server's PID file is left after the stop");
    await shot("11-stopped");

    // Started again, the server holds the window's close back; the
    // question names the machine of the LAN that asked for pictures.
    await srv.getByRole("button", { name: "Starten" }).click();
    await visible(srv.locator(".view-head").getByText(/läuft – PID/));
    const requests = join(host.folders.XDG_CACHE_HOME, "VelkSd", "logs", "requests.log");
    assert.match(await readFile(requests, "utf8"), /\| lokal \|/);
    await appendFile(requests, `${localStamp(new Date())} | 192.168.1.20 | 1024x1024 | 8 | 42 | 2.3 | ok | a harbour at night\n`);
    await side(page, "Beenden").click();
    const close = page.getByRole("dialog", { name: "Bildserver wird beendet" });
    await visible(close);
    await expect(close).toContainText("In der letzten halben Stunde haben Bilder angefordert: 192.168.1.20");
    await shot("12-close");
    await close.getByRole("button", { name: "Beenden" }).click();

    // The window closes by itself: the host stops answering.
    await until(async () => {
      try {
        await host.request("/");
        return false;
      } catch {
        return true;
      }
    }, "the host still answers after the close");
  } catch (err) {
    if (panel) await appScreenshot(panel.page, "journey-failed").catch(() => {});
    failure = err;
  }
  // The first failure counts: the checks of the end come after it.
  if (panel) {
    try {
      await panel.close();
    } catch (err) {
      const left = afterClose(err.message);
      if (left.length) failure ??= new Error(left.join("\n"));
    }
  }
  await files.close();
  try {
    // Ended with status 0, no process of the install left and no PID file.
    await host?.stop();
  } catch (err) {
    failure ??= err;
  }
  if (failure) {
    if (host && failure instanceof Error && !failure.message.includes(host.output())) {
      failure.message += `\n-- velksd-gui-web output --\n${host.output()}`;
    }
    throw failure;
  }
}

// Before its first start the panel asks port 18081 whether a server answers
// there, and the servers of other tests on this machine do: the journey runs
// in a network of its own (a fresh loopback), where only its own programs
// listen. Where no network namespace can be made it runs in the shared one.
const OWN_NETWORK = "VELKSD_JOURNEY_OWN_NETWORK";

function inOwnNetwork() {
  const unshare = process.getuid?.() === 0 ? ["unshare", "-n"] : ["unshare", "-r", "-n"];
  const up = ["sh", "-c", 'ip link set lo up && exec "$0" "$@"'];
  if (spawnSync(unshare[0], [...unshare.slice(1), ...up, "true"]).status !== 0) return null;
  // Run as a plain program, it reports in TAP rather than to a runner.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  return new Promise((ok) => {
    const child = spawn(
      unshare[0],
      [...unshare.slice(1), ...up, process.execPath, fileURLToPath(import.meta.url)],
      { env: { ...env, [OWN_NETWORK]: "1" }, stdio: ["ignore", "pipe", "pipe"] },
    );
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    child.on("exit", (code, signal) => ok({ code, signal, output }));
  });
}

describe("a new user's whole way through the panel", () => {
  it("terms, first download, automatic start, image, edit, video, server view, close", async (t) => {
    if (process.env[OWN_NETWORK]) return journey();
    const run = await inOwnNetwork();
    if (!run) {
      t.diagnostic("no network namespace: the journey shares the machine's loopback");
      return journey();
    }
    assert.ok(run.code === 0 && /^# pass 1$/m.test(run.output), `the journey in its own network failed:\n${run.output}`);
  });
});
