import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expect } from "./expect.mjs";
import { callsOf, panelSuite, screenshot } from "./harness.mjs";

const withPanel = panelSuite();

const english = { "velksd.lang": "en" };
const stopped = { running: false, ready: false, pid: 0, modelId: "", port: 0, bindAll: false, uptime: 0, startedAt: 0 };

async function openSetup(page, tab) {
  await page.locator("nav.sidebar .side-btn").nth(2).click();
  await page.getByRole("tab", { name: tab }).click();
  return page.locator(`section.view:not([hidden])`);
}

// Scrolls the content so that the element is in view before a screenshot.
const scrollTo = (loc) => loc.evaluate((el) => el.scrollIntoView({ block: "end" }));

describe("the Server view", () => {
  it("shows the running server, its engine, the addresses and the key box, in German and English", async () => {
    for (const [lang, storage] of [["de", {}], ["en", english]]) {
      await withPanel({ storage }, async (page) => {
        await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
        const v = await openSetup(page, "Server");
        const de = lang === "de";
        await expect(v.locator(".view-head")).toContainText(de ? "läuft – PID 4242, 95 s Uptime" : "running – PID 4242, 95 s uptime");
        await expect(v.locator(".engine")).toContainText(de ? "Modell geladen – wird in 4:05 min ohne Auftrag entladen" : "Model loaded – unloads in 4:05 min without a request");
        await expect(v.locator(".url-row")).toHaveCount(4);
        await expect(v.locator(".url-rows")).toContainText(de ? "nur dieser Rechner" : "this computer only");
        await expect(v.getByRole("button", { name: de ? "Stoppen" : "Stop", exact: true })).toBeVisible();
        await screenshot(page, `server-${lang}`);

        const copy = v.locator(".url-row").first().getByRole("button");
        await copy.click();
        await expect(copy).toHaveText(de ? "kopiert" : "copied");
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "http://192.168.1.20:18081/v1");
        await expect(copy).toHaveText(de ? "Kopieren" : "Copy");

        await page.evaluate(() => {
          const lines = [
            ["lifecycle", "server exited: exit status 1"],
            ["stdout", "velksd-server v0.6.0 – Modell z-image-turbo"],
            ["stderr", "[ERROR] sd-server did not become ready"],
            ["sd", "\u001b[33m[WARN ] low VRAM, offloading\u001b[0m"],
            ["sd", "  |=====>      | 3/8 - 1.25it/s"],
          ];
          for (const [channel, line] of lines) window.velksdFake.emit("server:log", { channel, line });
        });
        const log = v.locator(".log-box");
        await expect(log.locator(".log-line")).toHaveCount(5);
        await expect(log.locator(".log-line.warn")).toHaveText("[sd] [WARN ] low VRAM, offloading");
        await expect(log.locator(".log-line.error")).toHaveCount(1);
        await expect(log.locator(".log-line.lifecycle")).toHaveCount(1);
        await expect(v.locator(".live-log")).toContainText(de ? "5 Zeilen" : "5 lines");
        await scrollTo(log);
        await screenshot(page, `server-log-${lang}`);
      });
    }
  });

  it("starts a stopped server, follows it to ready, unloads its model and stops it", () =>
    withPanel({ init: { state: { status: stopped, readyAfterMs: 400, downloadTickMs: 80 } } }, async (page) => {
      const v = await openSetup(page, "Server");
      await expect(v.locator(".view-head")).toContainText("gestoppt");
      // The key box and its hint while the server is stopped.
      await expect(v.locator(".card").nth(1)).toContainText("Ohne Schlüssel beantwortet der Server jede Anfrage aus dem Netz.");
      await v.getByRole("button", { name: "Erzeugen" }).click();
      const key = v.locator("#api-key");
      await expect.poll(async () => /^[0-9a-f]{48}$/.test(await key.inputValue())).toEqual(true);
      await expect(v.locator(".card").nth(1)).toContainText("Gilt ab dem nächsten Serverstart.");
      // Masked until asked for.
      await expect(key).toHaveAttribute("type", "password");
      await v.getByRole("button", { name: "Anzeigen" }).click();
      await expect(key).toHaveAttribute("type", "text");
      await screenshot(page, "server-key-de");
      const saved = await callsOf(page, "SaveSettings");
      assert.equal(saved.at(-1)[0].server_api_key, await key.inputValue());

      await v.getByRole("button", { name: "Starten" }).click();
      await expect(v.locator(".box.amber")).toContainText("Der Server laedt das Modell.");
      await expect(v.locator(".view-head")).toContainText("läuft – PID");
      await expect(v.locator(".log-box")).toContainText("[sd] [INFO ] server.cpp:1024 - listening on 127.0.0.1:18080");
      await expect(v.locator(".log-box")).toContainText("[stdout] log: /home/user/.cache/VelkSd/logs/sd-server.log");
      await expect(v.locator(".engine")).toContainText("Modell geladen – wird in 5:00 min ohne Auftrag entladen");
      await expect(key).toHaveAttribute("disabled", "");
      await expect(v.locator(".card").nth(1)).toContainText("Zum Ändern den Server stoppen.");
      const [[req]] = await callsOf(page, "StartServer");
      assert.deepEqual(req, { modelId: "z-image-turbo", profileId: "cuda-12gb", port: 18081, bindAll: true });

      await v.getByRole("button", { name: "Jetzt entladen" }).click();
      await expect(v.locator(".engine")).toContainText("Modell entladen – wird beim nächsten Auftrag geladen (einige Sekunden)");

      await v.getByRole("button", { name: "Stoppen" }).click();
      await expect(v.locator(".view-head")).toContainText("gestoppt");
      await expect(v.locator(".log-box .log-line.lifecycle").last()).toHaveText("[lifecycle] server gestoppt");
      await expect(v.locator(".engine")).toHaveCount(0);
    }));

  it("asks before replacing a foreign server and before the emergency stop", () =>
    withPanel({ init: { state: { status: { ...stopped, ready: true, foreign: true, modelId: "flux1-schnell" } } } }, async (page) => {
      const v = await openSetup(page, "Server");
      await expect(v.locator(".box.blue")).toContainText("Auf diesem Port antwortet bereits ein Server");
      await v.getByRole("button", { name: "Starten" }).click();
      const ask = page.getByRole("dialog", { name: "Es läuft schon ein Server" });
      await expect(ask).toContainText("Auf Port 18081 antwortet bereits ein Server mit dem Modell „flux1-schnell“");
      await screenshot(page, "server-replace-de");
      await ask.getByRole("button", { name: "Abbrechen" }).click();
      assert.deepEqual(await callsOf(page, "ResetServerState"), []);

      await v.getByRole("button", { name: "Notbremse" }).click();
      const brake = page.getByRole("dialog", { name: "Notbremse" });
      await expect(brake).toContainText("Beendet alle laufenden VELK-SD-Server und Engines auf diesem Rechner");
      await screenshot(page, "server-brake-de");
      await brake.getByRole("button", { name: "Alles beenden" }).click();
      await expect.poll(() => callsOf(page, "ResetServerState")).toHaveLength(1);
      await expect(v.locator(".log-box")).toContainText("ResetServerState: killed velksd-server / sd-server / sd");
      await expect(v.locator(".box.blue")).toHaveCount(0);
    }));

  it("offers the keep-alive and archive choices, saving each at once", () =>
    withPanel({ init: { state: { status: stopped, settings: { server_keep_alive: "2h", server_bind_all: false } } } }, async (page) => {
      const v = await openSetup(page, "Server");
      const keep = v.getByRole("combobox", { name: /Modell entladen/ });
      assert.deepEqual(await keep.locator("option").allTextContents(), [
        "nach 1 min", "nach 5 min", "nach 15 min", "nach 30 min", "nach 1 h", "nie", "nach 2 h",
      ]);
      assert.equal(await keep.inputValue(), "2h");
      // Without bind-all: only this computer, and no key box.
      await expect(v.locator(".url-row")).toHaveCount(1);
      await expect(v.locator("#api-key")).toHaveCount(0);
      await keep.selectOption("-1");
      await v.getByRole("combobox", { name: /Aufträge anderer Programme/ }).selectOption("image");
      await expect.poll(() => callsOf(page, "SaveSettings")).toHaveLength(2);
      const [[a], [b]] = await callsOf(page, "SaveSettings");
      assert.equal(a.server_keep_alive, "-1");
      assert.deepEqual([b.save_requests, b.record_lang, b.server_keep_alive], ["image", "de", "-1"]);
      await v.getByRole("button", { name: "Ordner öffnen" }).click();
      await expect.poll(() => callsOf(page, "OpenPath")).toEqual([["/home/user/.cache/VelkSd/output/api"]]);
    }));
});

describe("the Modelle view", () => {
  it("lists the catalogue with sizes, states, defaults and badges, in German and English", async () => {
    for (const [lang, storage] of [["de", {}], ["en", english]]) {
      await withPanel({ storage }, async (page) => {
        const v = await openSetup(page, lang === "de" ? "Modelle" : "Models");
        const de = lang === "de";
        const rows = v.locator("tbody tr");
        await expect(rows).toHaveCount(5);
        await expect(rows.first()).toContainText(de ? "heruntergeladen" : "downloaded");
        await expect(rows.first()).toContainText(de ? "Vorgaben: CFG 1,0 · 8 Schritte · Sampler euler · Flash-Attention" : "Defaults: CFG 1.0 · 8 steps · sampler euler · Flash-Attention");
        await expect(rows.first().locator("td").nth(1)).toHaveText("6.7 GB");
        await screenshot(page, `models-${lang}`);
        await v.getByRole("button", { name: de ? "6 weitere anzeigen" : "show 6 more" }).click();
        await expect(rows).toHaveCount(11);
        await expect(v.locator("tbody")).toContainText(de ? "nicht empfohlen" : "not recommended");
        await expect(v.locator("tbody")).toContainText(de ? "Token nötig" : "token needed");
        await expect(v.getByRole("button", { name: de ? "nur empfohlene anzeigen" : "show recommended only" })).toBeVisible();
      });
    }
  });

  it("downloads a model with licence consent, shows its progress and a cancel as a failed download", () =>
    withPanel({ init: { state: { downloadTickMs: 120, downloadTicks: 40 } } }, async (page) => {
      const v = await openSetup(page, "Modelle");
      const row = v.locator("tbody tr", { hasText: "SD-Turbo" });
      await row.getByRole("button", { name: "Herunterladen" }).click();
      const lic = page.getByRole("dialog", { name: "Lizenz annehmen" });
      await expect(lic).toContainText("SD-Turbo (CPU-tauglich): Es werden noch 5,2 GB geladen.");
      await expect(lic).toContainText("SD-Turbo steht unter der Stability AI Community License.");
      await screenshot(page, "models-licence-de");
      await lic.getByRole("button", { name: "Stability AI Community License lesen" }).click();
      await expect.poll(() => page.evaluate(() => window.velksdFake.state.opened)).toEqual([
        "https://huggingface.co/stabilityai/sd-turbo/blob/main/LICENSE.md",
      ]);
      await lic.getByRole("button", { name: "Annehmen und laden" }).click();
      await expect(row.locator('[role="progressbar"]')).toBeVisible();
      await expect(row).toContainText("sd_turbo.safetensors");
      await expect(row).toContainText(" / 4,9 GB – ");
      await screenshot(page, "models-progress-de");
      await row.getByRole("button", { name: "Abbrechen" }).click();
      await expect(v.getByRole("alert")).toContainText("Download sd-turbo fehlgeschlagen:");
      await expect(v.getByRole("alert")).toContainText("context canceled");
      await expect(row).toContainText("noch nicht geladen");
    }));

  it("asks for access to gated repositories and checks again", () =>
    withPanel({ init: { state: { gatedRepos: ["https://huggingface.co/leejet/FLUX.1-dev-gguf"] } } }, async (page) => {
      const v = await openSetup(page, "Modelle");
      await v.getByRole("button", { name: "6 weitere anzeigen" }).click();
      await v.locator("tbody tr", { hasText: "FLUX.1 dev (Q4_K)" }).getByRole("button", { name: "Herunterladen" }).click();
      await page.getByRole("dialog", { name: "Lizenz annehmen" }).getByRole("button", { name: "Annehmen und laden" }).click();
      const gate = page.getByRole("dialog", { name: "Zugang auf Hugging Face nötig" });
      await expect(gate.getByRole("button", { name: "leejet/FLUX.1-dev-gguf" })).toBeVisible();
      await screenshot(page, "models-gated-de");
      await gate.getByRole("button", { name: "Erneut prüfen" }).click();
      await expect.poll(() => callsOf(page, "GetDownloadPlan")).toHaveLength(2);
      await expect(gate).toBeVisible();
      await gate.getByRole("button", { name: "Abbrechen" }).click();
      await expect(gate).toBeHidden();
      assert.deepEqual(await callsOf(page, "StartDownload"), []);
    }));

  it("adjusts a model in the tuning dialog", () =>
    withPanel({ storage: english }, async (page) => {
      const v = await openSetup(page, "Models");
      await v.getByRole("button", { name: "Adjust" }).click();
      const dialog = page.getByRole("dialog", { name: "Adjust Z-Image Turbo (Q4_K)" });
      await expect(dialog).toContainText("Applies to this model on this computer only");
      await dialog.getByRole("combobox", { name: "VAE runs on" }).selectOption("cpu");
      await screenshot(page, "models-tuning-en");
      await dialog.getByRole("button", { name: "Save" }).click();
      await expect(dialog).toBeHidden();
      await expect(v.locator("tbody tr").first()).toContainText("adjusted");
      assert.deepEqual(await callsOf(page, "SaveTuning"), [["z-image-turbo", { vae: "cpu", text_encoder: "", vae_tiling: "", offload: "" }]]);
    }));
});

describe("the first-model panel", () => {
  // The state a user meets before the first download: the server not started;
  // transfers run quickly.
  const nothing = () => ({ init: { state: { status: stopped, downloadTickMs: 60, downloadTicks: 6 } } });
  // The model files are deleted, as a user might before a first start.
  const nothingDownloaded = (page) =>
    page.evaluate(() => {
      const f = window.velksdFake;
      f.state.models = f.state.models.map((m) => ({ ...m, downloaded: false, haveFiles: [], missingFiles: [...m.files] }));
      f.emit("models:changed", { reason: "delete", id: "z-image-turbo" });
    });

  it("takes the Bild view's place until the first model is there, in German and English", async () => {
    for (const [lang, storage] of [["de", {}], ["en", english]]) {
      await withPanel({ ...nothing(), storage }, async (page) => {
        await nothingDownloaded(page);
        const panel = page.locator('[data-view="image"] .first-model');
        const de = lang === "de";
        await expect(panel).toContainText(de ? "Noch kein Modell geladen." : "No model downloaded yet.");
        const go = panel.getByRole("button", { name: de ? "Z-Image Turbo herunterladen (6,2 GB, bei 50 MBit/s etwa 20 Minuten)" : "Download Z-Image Turbo (6.2 GB, about 20 minutes at 50 Mbit/s)" });
        await expect(go).toBeVisible();
        await screenshot(page, `first-model-${lang}`);
        if (!de) return;

        await page.evaluate(() => Object.assign(window.velksdFake.state, { downloadTickMs: 150, downloadTicks: 12 }));
        await go.click();
        await expect(panel.locator('[role="progressbar"]')).toBeVisible();
        await expect(panel).toContainText("Lade z_image_turbo-Q4_K.gguf");
        // The speed shows once two samples a second apart have come.
        await expect(panel).toContainText(" MB/s");
        await expect(panel).toContainText("noch etwa ");
        await screenshot(page, "first-model-progress-de");
        // Done: the frame sees a downloaded model, the automatic start runs.
        await expect(panel).toHaveCount(0);
        await expect.poll(() => callsOf(page, "StartDownload")).toEqual([["z-image-turbo"]]);
        await expect.poll(() => page.evaluate(() => window.velksdFake.state.status.running)).toEqual(true);
      });
    }
  });

  it("opens the Modelle view, which shows it above the table", () =>
    withPanel(nothing(), async (page) => {
      await nothingDownloaded(page);
      await page.locator('[data-view="image"]').getByRole("button", { name: "Anderes Modell wählen …" }).click();
      const v = page.locator('[data-view="models"]');
      await expect(v).toBeVisible();
      await expect(v.locator(".first-model")).toContainText("Noch kein Modell geladen.");
      await expect(v.locator(".first-model").getByRole("button", { name: "Anderes Modell wählen …" })).toHaveCount(0);
      await expect(v).toContainText("Oder wähle selbst ein Modell aus der Liste:");
      await screenshot(page, "models-first-de");
    }));
});

describe("the Profile view", () => {
  it("creates, edits and deletes a profile", async () => {
    for (const [lang, storage] of [["de", {}], ["en", english]]) {
      await withPanel({ storage }, async (page) => {
        const de = lang === "de";
        const v = await openSetup(page, de ? "Profile" : "Profiles");
        await expect(v.locator("tbody tr")).toHaveCount(9);
        await screenshot(page, `profiles-${lang}`);
        await v.getByRole("button", { name: de ? "+ Neu" : "+ New" }).click();
        const dialog = page.getByRole("dialog", { name: de ? "Profil bearbeiten" : "Edit profile" });
        await dialog.getByRole("textbox", { name: "ID", exact: true }).fill("atelier");
        await dialog.getByRole("textbox", { name: de ? "Build-Optionen (kommagetrennt)" : "Build options (comma-separated)" }).fill("a, , b");
        await dialog.getByRole("textbox", { name: "VRAM (GB)" }).fill("");
        await screenshot(page, `profiles-edit-${lang}`);
        if (!de) return;
        await dialog.getByRole("button", { name: "Speichern" }).click();
        await expect(dialog).toBeHidden();
        const row = v.locator("tbody tr", { hasText: "atelier" });
        await expect(row).toContainText("Neues Profil");
        await expect(row).toContainText("0 GB");
        const [[saved]] = await callsOf(page, "SaveProfile");
        assert.deepEqual(saved.build_flags, ["a", "b"]);

        await row.getByRole("button", { name: "Bearbeiten" }).click();
        await dialog.getByRole("textbox", { name: "Name" }).fill("Atelier-PC");
        await dialog.getByRole("checkbox", { name: "VAE in Kacheln" }).check();
        await dialog.getByRole("button", { name: "Speichern" }).click();
        await expect(row).toContainText("Atelier-PC");

        await row.getByRole("button", { name: "Löschen" }).click();
        await page.getByRole("dialog", { name: "Profil löschen" }).getByRole("button", { name: "Löschen" }).click();
        await expect(row).toHaveCount(0);
      });
    }
  });
});

describe("the Einstellungen view", () => {
  it("shows the storage locations, saves the token and the advanced choices", async () => {
    for (const [lang, storage] of [["de", {}], ["en", english]]) {
      await withPanel({ storage }, async (page) => {
        const de = lang === "de";
        const v = await openSetup(page, de ? "Einstellungen" : "Settings");
        await expect(v.locator(".path-row")).toHaveCount(6);
        await v.getByRole("button", { name: de ? "Erweitert" : "Advanced" }).click();
        assert.equal(await v.getByRole("textbox", { name: de ? "Interner sd-server-Port" : "Internal sd-server port" }).inputValue(), "18080");
        await screenshot(page, `settings-${lang}`);
        if (!de) return;

        await v.locator(".path-row", { hasText: "Diese Einstellungen" }).getByRole("button").click();
        await expect.poll(() => callsOf(page, "OpenPath")).toEqual([["/home/user/.cache/VelkSd"]]);
        await v.getByRole("button", { name: "Token erzeugen (huggingface.co) →" }).click();
        await expect.poll(() => page.evaluate(() => window.velksdFake.state.opened.at(-1))).toEqual("https://huggingface.co/settings/tokens");

        await v.getByLabel("HuggingFace Token (für Gated-Models)").fill("hf_secret");
        const port = v.getByRole("textbox", { name: "Interner sd-server-Port" });
        await port.fill("99999");
        await v.getByRole("button", { name: "Speichern" }).click();
        await expect(v.getByRole("alert")).toHaveText("Der Port muss eine ganze Zahl von 1 bis 65535 sein: „99999“");
        await scrollTo(v.getByRole("button", { name: "Speichern" }));
        await screenshot(page, "settings-error-de");
        assert.deepEqual(await callsOf(page, "SaveSettings"), []);
        await port.fill("19090");
        await v.getByRole("combobox", { name: "Protokoll-Stufe" }).selectOption("debug");
        await v.getByRole("button", { name: "Speichern" }).click();
        await expect(v.locator(".green-text")).toHaveText("gespeichert");
        const [[saved]] = await callsOf(page, "SaveSettings");
        assert.deepEqual([saved.hf_token, saved.server_url, saved.log_level], ["hf_secret", "19090", "debug"]);
        // The token never lands in the page's own storage.
        assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes("hf_secret")), false);
      });
    }
  });
});
