// The Setup views against the real App: downloads from a loopback file host
// through the download flow, the server started and stopped from the Server
// view with the real velksd-server and the fake engine, profiles and the
// Hugging Face token saved through the native side.
import assert from "node:assert/strict";
import { mkdtemp, readdir, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { expect } from "../expect.mjs";
import { appScreenshot, appSuite, settingsWithOwnPorts } from "../apphost.mjs";
import { startFileHost } from "./filehost.mjs";

const withApp = appSuite();

const english = { "velksd.lang": "en" };

const TINY = "/acme/tiny-turbo/resolve/main/tiny-turbo.gguf";
const TINY_VAE = "/acme/tiny-vae/resolve/main/ae.safetensors";
const GATED = "/acme/gated-xl/resolve/main/gated-xl.gguf";
const GATED_REPO = "/acme/gated-xl";
const MiB = 1 << 20;
const TINY_BODY = "FAKE-IMAGE tiny turbo weights\n".repeat(64);
const TINY_VAE_BODY = Buffer.alloc(3 * MiB, "v");

// Two models on the file host: a small free one of two files, and a larger
// one with licence terms in a repository that refuses access at first.
function catalogue(files) {
  return {
    models: [
      {
        id: "tiny-turbo",
        name: "Tiny Turbo (Q4_K)",
        file_name: "tiny-turbo.gguf",
        hf_url: files.url(TINY),
        vae_file: "tiny-ae.safetensors",
        vae_url: files.url(TINY_VAE),
        size_gb: 0.01,
        enabled: true,
        note: "Klein, für Tests.",
        default_args: ["--steps", "8", "--cfg-scale", "1.0", "-W", "1024", "-H", "768", "--fa"],
      },
      {
        id: "gated-xl",
        name: "Gated XL",
        file_name: "gated-xl.gguf",
        hf_url: files.url(GATED),
        size_gb: 0.01,
        enabled: true,
        requires_token: true,
        license: {
          name: "Acme Model Licence",
          url: files.url(`${GATED_REPO}/blob/main/LICENSE.md`),
          text: { en: "Gated XL is released under the Acme Model Licence. Non-commercial use only." },
        },
        default_args: ["--sampling-method", "euler"],
      },
      {
        id: "old-xl",
        name: "Old XL",
        file_name: "old-xl.gguf",
        hf_url: files.url("/acme/old-xl/resolve/main/old-xl.gguf"),
        size_gb: 2.5,
        enabled: false,
        note: "Ältere Fassung.",
        default_args: [],
      },
    ],
  };
}

// The usage terms accepted, and ports of its own.
const settingsFile = () => settingsWithOwnPorts({ terms_accepted: 1 });

// For tests that download nothing: addresses on a port nobody serves.
const NOWHERE = { url: (path) => `http://127.0.0.1:9${path}` };

async function installFiles(files, extra = {}) {
  return {
    "config/models.json": JSON.stringify(catalogue(files), null, 2),
    "config/settings.json": await settingsFile(),
    ...extra,
  };
}

// A bound method called the way the page calls it.
async function bridgeCall(host, method, ...args) {
  const r = await host.request("/bridge/call", {
    method: "POST",
    body: JSON.stringify({ id: 1, method, args }),
    headers: { "Content-Type": "application/json" },
  });
  const answer = JSON.parse(r.body);
  if (!answer.ok) throw new Error(`${method}: ${answer.error}`);
  return answer.result;
}

async function openSetup(page, tab) {
  await page.locator("nav.sidebar .side-btn").nth(2).click();
  await page.getByRole("tab", { name: tab }).click();
  return page.locator("section.view:not([hidden])");
}

const scrollTo = (loc) => loc.evaluate((el) => el.scrollIntoView({ block: "end" }));

// The files of a folder, sorted; folders (the server's loras/) left out.
const fileNames = async (dir) =>
  (await readdir(dir, { withFileTypes: true }).catch(() => []))
    .filter((e) => !e.isDirectory())
    .map((e) => e.name)
    .sort();

// firstModelShown waits for the first-model panel in the Modelle view. Before
// its first start the App probes the default port, and a server of another
// run answering there counts as one that generates, which hides the panel:
// then the page is loaded again once that server is gone, and the panel is
// skipped while it stays.
async function firstModelShown(page, host) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const panel = (await openSetup(page, "Modelle")).locator(".first-model");
    try {
      await panel.waitFor({ state: "visible", timeout: 5000 });
      return true;
    } catch (err) {
      if ((await bridgeCall(host, "ServerStatus")).foreign) return false;
      if (attempt === 2) throw err;
      await page.reload();
    }
  }
}

// openRecorder has the fake xdg-open write down what it was asked to open:
// env for the host, runs() the argument lists so far.
async function openRecorder() {
  const dir = await mkdtemp(join(tmpdir(), "velksd-e2e-open-"));
  const file = join(dir, "xdg-open.jsonl");
  return {
    env: { FAKE_XDG_OPEN_RECORD: file },
    runs: async () =>
      (await readFile(file, "utf8").catch(() => ""))
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l).argv),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

// filesHolding lists the files under the folder whose bytes contain the text.
async function filesHolding(dir, text) {
  const found = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) found.push(...(await filesHolding(p, text)));
    else if (e.isFile() && (await readFile(p)).includes(text)) found.push(p);
  }
  return found;
}

describe("the Modelle view on the real App", () => {
  let files;
  before(async () => {
    files = await startFileHost();
    files.put(TINY, TINY_BODY);
    files.put(TINY_VAE, TINY_VAE_BODY);
  });
  after(() => files?.close());

  it("downloads through the download flow: licence, gated repository, progress, cancel, done", async () => {
    // Paced and held part-way, so that the transfer is running when the
    // test cancels it.
    files.put(GATED, Buffer.alloc(6 * MiB, 7), { pace: { bytes: 64 * 1024, ms: 20 }, holdAt: 2 * MiB });
    files.refuse(`${GATED_REPO}/`, 403);
    await withApp({ files: await installFiles(files) }, async ({ page, host }) => {
      const { models, settings } = await bridgeCall(host, "GetPaths");
      const v = await openSetup(page, "Modelle");
      const rows = v.locator("tbody tr");
      await expect(rows).toHaveCount(2);
      // The model that is not recommended shows on request, and the choice is kept.
      await v.getByRole("button", { name: "1 weitere anzeigen" }).click();
      await expect(rows).toHaveCount(3);
      await expect(rows.filter({ hasText: "Old XL" })).toContainText("nicht empfohlen");
      await expect.poll(async () => (await bridgeCall(host, "GetSettings")).show_all_models).toEqual(true);
      await v.getByRole("button", { name: "nur empfohlene anzeigen" }).click();
      await expect(rows).toHaveCount(2);
      await expect.poll(async () => (await bridgeCall(host, "GetSettings")).show_all_models ?? false).toEqual(false);
      const tiny = rows.filter({ hasText: "Tiny Turbo" });
      const gated = rows.filter({ hasText: "Gated XL" });
      await expect(tiny).toContainText("Vorgaben: 8 Schritte · CFG 1,0 · Flash-Attention · 1024 × 768");
      await expect(tiny.locator("td").nth(1)).toHaveText("0.0 GB");
      await expect(gated).toContainText("Token nötig");
      await expect(gated).toContainText("noch nicht geladen");
      // Nothing downloaded yet: the first-model panel offers the first model.
      if (await firstModelShown(page, host)) {
        const panel = v.locator(".first-model");
        await expect(panel).toContainText("Tiny Turbo herunterladen (0,0 GB, bei 50 MBit/s etwa 5 Minuten)");
        await appScreenshot(page, "app-models-de");
        // Its download starts at once; a cancel keeps the finished file.
        files.put(TINY_VAE, TINY_VAE_BODY, { pace: { bytes: 64 * 1024, ms: 20 }, holdAt: MiB });
        await panel.getByRole("button", { name: /^Tiny Turbo herunterladen/ }).click();
        await expect(panel).toContainText("Lade tiny-ae.safetensors");
        await expect(panel.locator('[role="progressbar"]')).toBeVisible();
        await expect(panel).toContainText(" GB · ");
        await appScreenshot(page, "app-models-first-de");
        await panel.getByRole("button", { name: "Abbrechen" }).click();
        await expect(panel).toContainText("Abgebrochen. Fertige Dateien bleiben erhalten");
        await expect(panel.getByRole("button", { name: /^Tiny Turbo herunterladen/ })).toBeVisible();
        await expect(tiny).toContainText("teilweise (1/2)");
        assert.deepEqual(await fileNames(models), ["tiny-turbo.gguf"]);
        files.release(TINY_VAE);
      } else {
        await appScreenshot(page, "app-models-de");
      }

      // Licence first (its English text on a German page), then the gated
      // repository, which still refuses at the first check.
      await gated.getByRole("button", { name: "Herunterladen" }).click();
      const lic = page.getByRole("dialog", { name: "Lizenz annehmen" });
      await expect(lic).toContainText("Gated XL: Es werden noch");
      await expect(lic).toContainText("Gated XL is released under the Acme Model Licence.");
      await expect(lic.getByRole("button", { name: "Acme Model Licence lesen" })).toBeVisible();
      await appScreenshot(page, "app-models-licence-de");
      await lic.getByRole("button", { name: "Annehmen und laden" }).click();
      const gate = page.getByRole("dialog", { name: "Zugang auf Hugging Face nötig" });
      await expect(gate.getByRole("button", { name: files.url(GATED_REPO) })).toBeVisible();
      await gate.getByRole("button", { name: "Erneut prüfen" }).click();
      await expect(gate.getByRole("button", { name: files.url(GATED_REPO) })).toBeVisible();
      await appScreenshot(page, "app-models-gated-de");
      files.refuse(`${GATED_REPO}/`, 0);
      await gate.getByRole("button", { name: "Erneut prüfen" }).click();
      await expect(gate).toBeHidden();

      // The transfer shows in the row until it is cancelled.
      await expect(gated.locator('[role="progressbar"]')).toBeVisible();
      await expect(gated).toContainText("gated-xl.gguf");
      await expect(gated).toContainText(" / 6,0 MB – ");
      await expect.poll(async () => /\d,\d MB \/ 6,0 MB – \d+%/.test(await gated.innerText())).toEqual(true);
      await appScreenshot(page, "app-models-progress-de");
      await gated.getByRole("button", { name: "Abbrechen" }).click();
      await expect(v.getByRole("alert")).toHaveText("Download gated-xl fehlgeschlagen: context canceled");
      await expect(gated).toContainText("noch nicht geladen");
      // Neither the file nor its temporary file is left.
      assert.deepEqual((await fileNames(models)).filter((n) => n.includes("gated-xl")), []);

      // The free model: a plain confirmation, then both files arrive and the
      // automatic start brings the server up with it.
      await tiny.getByRole("button", { name: "Herunterladen" }).click();
      const confirm = page.getByRole("dialog", { name: "Modell herunterladen" });
      await expect(confirm).toContainText("Tiny Turbo (Q4_K): Es werden noch 0,0 GB geladen.");
      await confirm.getByRole("button", { name: "Herunterladen" }).click();
      await expect(tiny).toContainText("heruntergeladen");
      assert.equal(await readFile(join(models, "tiny-turbo.gguf"), "utf8"), TINY_BODY);
      assert.equal((await stat(join(models, "tiny-ae.safetensors"))).size, TINY_VAE_BODY.length);
      assert.deepEqual(await fileNames(models), ["tiny-ae.safetensors", "tiny-turbo.gguf"]);
      await expect(tiny.getByRole("button", { name: "Anpassen" })).toBeVisible();

      const server = await openSetup(page, "Server");
      await expect(server.locator(".view-head")).toContainText("läuft – PID");
      await appScreenshot(page, "app-server-after-download-de");

      // The tuning of the served model: saved to tuning.json, the loaded
      // engine unloaded so that it applies at the next load.
      await openSetup(page, "Modelle");
      await tiny.getByRole("button", { name: "Anpassen" }).click();
      const tune = page.getByRole("dialog", { name: "Tiny Turbo (Q4_K) anpassen" });
      const vae = tune.getByRole("combobox", { name: "VAE rechnet auf" });
      assert.equal(await vae.locator("option").first().textContent(), "Vorgabe (Grafikkarte)");
      await vae.selectOption("cpu");
      await appScreenshot(page, "app-models-tuning-de");
      await tune.getByRole("button", { name: "Speichern" }).click();
      await expect(tune).toBeHidden();
      await expect(tiny).toContainText("angepasst");
      await expect(v.locator(".box.amber")).toHaveCount(0);
      assert.deepEqual(JSON.parse(await readFile(join(settings, "..", "tuning.json"), "utf8")), {
        "tiny-turbo": { vae: "cpu" },
      });
      await expect.poll(async () => (await bridgeCall(host, "GetEngineStatus")).state).toEqual("unloaded");

      // Deleting takes the model's files and nothing else.
      await tiny.getByRole("button", { name: "Löschen" }).click();
      const del = page.getByRole("dialog", { name: "Modell löschen" });
      await expect(del).toContainText('Modell-Dateien für "tiny-turbo" löschen?');
      await del.getByRole("button", { name: "Löschen" }).click();
      await expect(tiny).toContainText("noch nicht geladen");
      assert.deepEqual(await fileNames(models), []);
      await expect(v.getByRole("alert")).toHaveCount(0);
    });
  });
});

describe("the Setup views in English on the real App", () => {
  let files;
  before(async () => {
    files = await startFileHost();
    files.put(GATED, Buffer.alloc(4 * MiB, 9), { pace: { bytes: 64 * 1024, ms: 20 }, holdAt: MiB });
  });
  after(() => files?.close());

  it("shows each view and its dialogs in English", async () => {
    const extra = { "models/tiny-turbo.gguf": "FAKE-IMAGE weights", "models/tiny-ae.safetensors": "FAKE vae" };
    await withApp({ files: await installFiles(files, extra), storage: english }, async ({ page }) => {
      const server = await openSetup(page, "Server");
      const head = server.locator(".view-head");
      await expect(head).toContainText("running – PID");
      // Lines of the automatic start went out before the page listened: a
      // start from the view fills the live log.
      await server.getByRole("button", { name: "Stop", exact: true }).click();
      await expect(head).toContainText("stopped");
      await server.getByRole("button", { name: "Start", exact: true }).click();
      await expect(head).toContainText("running – PID");
      await expect(server.locator(".engine")).toContainText("Model loaded – unloads in");
      await expect(server.locator(".log-box .log-line", { hasText: "[sd]" }).first()).toBeVisible();
      await appScreenshot(page, "app-server-en");

      const models = await openSetup(page, "Models");
      const gated = models.locator("tbody tr", { hasText: "Gated XL" });
      const tiny = models.locator("tbody tr", { hasText: "Tiny Turbo" });
      await expect(tiny).toContainText("Defaults: 8 steps · CFG 1.0 · Flash-Attention · 1024 × 768");
      await expect(gated).toContainText("not downloaded yet");
      await appScreenshot(page, "app-models-en");
      await gated.getByRole("button", { name: "Download" }).click();
      const lic = page.getByRole("dialog", { name: "Accept the licence" });
      await expect(lic).toContainText("Gated XL is released under the Acme Model Licence.");
      await appScreenshot(page, "app-models-licence-en");
      await lic.getByRole("button", { name: "Accept and download" }).click();
      await expect(gated.locator('[role="progressbar"]')).toBeVisible();
      await expect(gated).toContainText("gated-xl.gguf");
      await expect(gated).toContainText(" / 4.0 MB – ");
      await appScreenshot(page, "app-models-progress-en");
      await gated.getByRole("button", { name: "Cancel" }).click();
      await expect(models.getByRole("alert")).toContainText("Download gated-xl fehlgeschlagen: context canceled");

      const profiles = await openSetup(page, "Profiles");
      await expect(profiles.locator("tbody tr").first()).toBeVisible();
      await appScreenshot(page, "app-profiles-en");
      await profiles.getByRole("button", { name: "+ New" }).click();
      const dialog = page.getByRole("dialog", { name: "Edit profile" });
      await expect(dialog.getByLabel("Build options (comma-separated)")).toBeVisible();
      await appScreenshot(page, "app-profiles-dialog-en");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await expect(dialog).toBeHidden();

      const settings = await openSetup(page, "Settings");
      await expect(settings.getByLabel("HuggingFace token (for gated models)")).toBeVisible();
      await settings.getByRole("button", { name: /Advanced/ }).click();
      await appScreenshot(page, "app-settings-en");
    });
  });
});

describe("the Server view on the real App", () => {
  it("starts the server, shows the engine's lines, unloads the model and stops", async () => {
    const files = {
      ...(await installFiles(NOWHERE)),
      "models/tiny-turbo.gguf": "FAKE-IMAGE weights",
      "models/tiny-ae.safetensors": "FAKE vae",
    };
    const opened = await openRecorder();
    try {
      await withApp({ env: opened.env, files }, async ({ page, host }) => {
        const paths = await bridgeCall(host, "GetPaths");
        const v = await openSetup(page, "Server");
        const head = v.locator(".view-head");
        // The automatic start at program start: stop it first.
        await expect(head).toContainText("läuft – PID");
        await v.getByRole("button", { name: "Stoppen" }).click();
        await expect(head).toContainText("gestoppt");
        await expect(v.locator(".engine")).toHaveCount(0);

        // The keep-alive choice reaches the server at its next start.
        await v.getByRole("combobox", { name: /Modell entladen/ }).selectOption("1m");
        await expect.poll(async () => (await bridgeCall(host, "GetSettings")).server_keep_alive).toEqual("1m");
        await v.getByRole("button", { name: "Starten" }).click();
        await expect(head).toContainText("läuft – PID");
        const log = v.locator(".log-box");
        await expect(log.locator(".log-line", { hasText: "[sd]" }).first()).toBeVisible();
        await expect(log).toContainText("listening on");
        await expect(log).toContainText("Modell wird nach 1m0s ohne Auftrag entladen");
        const engine = v.locator(".engine");
        await expect(engine).toContainText("Modell geladen – wird in");
        await expect(engine).toContainText(" s ohne Auftrag entladen");
        await scrollTo(log);
        await appScreenshot(page, "app-server-de");

        await v.getByRole("button", { name: "Jetzt entladen" }).click();
        await expect(engine).toContainText("Modell entladen – wird beim nächsten Auftrag geladen (einige Sekunden)");

        await v.getByRole("button", { name: "Stoppen" }).click();
        await expect(head).toContainText("gestoppt");
        await expect(v.locator(".engine")).toHaveCount(0);
        await expect(v.getByRole("button", { name: "Starten" })).toBeVisible();
        await expect(v.getByRole("alert")).toHaveCount(0);

        // The access key for other machines: a secret, kept out of settings.json.
        await v.getByRole("checkbox", { name: /Erreichbar im ganzen Netzwerk/ }).check();
        await v.getByRole("button", { name: "Erzeugen" }).click();
        const key = v.locator("#api-key");
        await expect.poll(async () => /^[0-9a-f]{48}$/.test(await key.inputValue())).toEqual(true);
        const generated = await key.inputValue();
        await expect.poll(async () => (await bridgeCall(host, "GetSettings")).server_api_key).toEqual(generated);
        assert.ok(!(await readFile(paths.settings, "utf8")).includes(generated), "the key is not in settings.json");
        await expect(v.locator(".card").nth(1)).toContainText("Gilt ab dem nächsten Serverstart.");
        await scrollTo(v.locator(".card").nth(1));
        await appScreenshot(page, "app-server-key-de");

        // Requests of other programs: saved with the page language, their folder opens.
        await v.getByRole("combobox", { name: /Aufträge anderer Programme/ }).selectOption("image");
        await expect.poll(async () => {
          const s = await bridgeCall(host, "GetSettings");
          return [s.save_requests, s.record_lang];
        }).toEqual(["image", "de"]);
        await v.getByRole("button", { name: "Ordner öffnen" }).click();
        await expect.poll(opened.runs).toEqual([[paths.requests]]);

        await v.getByRole("button", { name: "Log leeren" }).click();
        await expect(v.locator(".live-log")).toContainText("0 Zeilen");
        await expect(v.locator(".log-line")).toHaveCount(0);
      });
    } finally {
      await opened.remove();
    }
  });
});

describe("the Profile view on the real App", () => {
  it("creates, edits and deletes a profile", async () => {
    await withApp({ files: await installFiles(NOWHERE) }, async ({ page, host }) => {
      const { settings } = await bridgeCall(host, "GetPaths");
      const userProfiles = join(settings, "..", "profiles.json");
      const v = await openSetup(page, "Profile");
      const rows = v.locator("tbody tr");
      await expect(rows.first()).toBeVisible();
      const shipped = await rows.count();

      await v.getByRole("button", { name: "+ Neu" }).click();
      const dialog = page.getByRole("dialog", { name: "Profil bearbeiten" });
      await expect.poll(() => dialog.getByLabel("ID").inputValue()).toEqual("new-profile");
      await dialog.getByLabel("ID").fill("e2e-box");
      await dialog.getByLabel("Name").fill("E2E-Rechner");
      await dialog.getByLabel("VRAM (GB)").fill("8");
      await dialog.getByLabel("Build-Optionen (kommagetrennt)").fill("a, ,b");
      await dialog.getByLabel("VAE in Kacheln").check();
      await appScreenshot(page, "app-profiles-dialog-de");
      await dialog.getByRole("button", { name: "Speichern" }).click();
      await expect(dialog).toBeHidden();
      const row = rows.filter({ hasText: "e2e-box" });
      await expect(row).toContainText("E2E-Rechner");
      await expect(row).toContainText("8 GB");
      await expect(rows).toHaveCount(shipped + 1);
      const saved = JSON.parse(await readFile(userProfiles, "utf8")).profiles.find((p) => p.id === "e2e-box");
      assert.deepEqual(saved.build_flags, ["a", "b"]);
      assert.equal(saved.vae_tiling, true);
      assert.equal(saved.memory.vram_gb, 8);
      assert.equal(saved.preferred_quantization, "Q4_K");
      await appScreenshot(page, "app-profiles-de");

      await row.getByRole("button", { name: "Bearbeiten" }).click();
      await dialog.getByLabel("Name").fill("E2E-Rechner groß");
      await dialog.getByLabel("Threads").fill("");
      await dialog.getByRole("button", { name: "Speichern" }).click();
      await expect(dialog).toBeHidden();
      await expect(row).toContainText("E2E-Rechner groß");
      const edited = JSON.parse(await readFile(userProfiles, "utf8")).profiles.find((p) => p.id === "e2e-box");
      assert.equal(edited.name, "E2E-Rechner groß");
      assert.equal(edited.threads, 0);

      await row.getByRole("button", { name: "Löschen" }).click();
      const ask = page.getByRole("dialog", { name: "Profil löschen" });
      await expect(ask).toContainText('Profil "e2e-box" löschen?');
      await ask.getByRole("button", { name: "Löschen" }).click();
      await expect(rows).toHaveCount(shipped);
      const left = JSON.parse(await readFile(userProfiles, "utf8")).profiles.map((p) => p.id);
      assert.ok(!left.includes("e2e-box"));
      await expect(v.getByRole("alert")).toHaveCount(0);
    });
  });
});

describe("the Einstellungen view on the real App", () => {
  it("saves the Hugging Face token outside settings.json", async () => {
    const token = "hf_e2eSecretToken1234567890";
    const opened = await openRecorder();
    const files = await installFiles(NOWHERE);
    try {
      await withApp({ env: opened.env, files }, async ({ page, host }) => {
        const paths = await bridgeCall(host, "GetPaths");
        const v = await openSetup(page, "Einstellungen");
        await expect(v).toContainText(paths.models);
        // The settings row opens the folder that holds the file; the link the
        // token page.
        const settingsRow = v.locator(".path-row", { hasText: "Diese Einstellungen" });
        await settingsRow.getByRole("button", { name: "Ordner öffnen" }).click();
        await v.getByRole("button", { name: "Token erzeugen (huggingface.co) →" }).click();
        await expect.poll(opened.runs).toEqual([[dirname(paths.settings)], ["https://huggingface.co/settings/tokens"]]);
        const field = v.getByLabel("HuggingFace Token (für Gated-Models)");
        await field.fill(token);
        await v.getByRole("button", { name: /Erweitert/ }).click();
        await v.getByLabel("Interner sd-server-Port").fill("19090");
        await v.getByLabel("Protokoll-Stufe").selectOption("debug");
        await appScreenshot(page, "app-settings-de");
        await v.getByRole("button", { name: "Speichern" }).click();
        await expect(v.locator(".green-text")).toHaveText("gespeichert");

        const written = await readFile(paths.settings, "utf8");
        assert.ok(!written.includes(token), "the token is not in settings.json");
        const onDisk = JSON.parse(written);
        assert.equal(onDisk.hf_token, "");
        assert.equal(onDisk.server_url, "http://localhost:19090");
        assert.equal(onDisk.log_level, "debug");
        assert.equal(onDisk.terms_accepted, 1);
        // The native side still has it, and the page shows it again after a reload.
        assert.equal((await bridgeCall(host, "GetSettings")).hf_token, token);
        await page.reload();
        const again = await openSetup(page, "Einstellungen");
        await expect.poll(() => again.getByLabel("HuggingFace Token (für Gated-Models)").inputValue()).toEqual(token);
        assert.ok(!host.output().includes(token), "the token is never logged");
        // Its one place is the protected per-user entry, readable by the user only.
        const entry = join(host.folders.XDG_CONFIG_HOME, "VelkSd", "hf_token");
        assert.equal(await readFile(entry, "utf8"), token);
        assert.equal((await stat(entry)).mode & 0o777, 0o600);
        assert.deepEqual(await filesHolding(host.root, token), [entry]);
      });
    } finally {
      await opened.remove();
    }
  });
});
