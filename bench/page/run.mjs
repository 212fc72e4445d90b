// The page's figures, in one run:
//   1. the size of the page that velksd-gui embeds (frontend/dist), gzip -9;
//   2. the live log under 1,000 engine lines a second: velksd-gui-web with the
//      real velksd-server and the fake engine, lines appended to sd-server.log
//      as the engine writes it, the Server view open in Chromium; a long-task
//      observer and a frame-gap watch report how long the page's main thread
//      was blocked at a time.
// Targets: bundle under 150 KB gzip; no block over 50 ms.
//
// Run: VELKSD_BIN=build-bench/bin node bench/page/run.mjs [seconds] [lines per second]
import { appendFileSync, existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { appScreenshot, startAppHost } from "../../frontend/e2e/apphost.mjs";
import { launchBrowser, openPage } from "../../frontend/e2e/harness.mjs";

const seconds = Number(process.argv[2] ?? 10);
const rate = Number(process.argv[3] ?? 1000);
const dist = fileURLToPath(new URL("../../frontend/dist/", import.meta.url));
const kb = (n) => (n / 1024).toFixed(1);
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function bundle() {
  let raw = 0;
  let gz = 0;
  const rows = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else {
        const body = readFileSync(p);
        const z = gzipSync(body, { level: 9 }).length;
        raw += body.length;
        gz += z;
        rows.push(`    ${p.slice(dist.length).padEnd(16)} ${kb(body.length).padStart(7)} KB, gzip ${kb(z).padStart(6)} KB`);
      }
    }
  };
  walk(dist);
  console.log(`page bundle (frontend/dist): ${kb(raw)} KB, gzip -9 ${kb(gz)} KB`);
  for (const r of rows) console.log(r);
}

// Lines as the engine writes them while it samples, with a progress bar now
// and then.
function engineLine(i) {
  if (i % 10 === 9) return `  |==========>                   | ${i % 20}/20 - 1.${i % 10}2s/it`;
  return `[INFO ] stable-diffusion.cpp:${1000 + (i % 900)} - sampling step ${i}: sigma ${(1 / (1 + i)).toFixed(6)}, latent 128x128x16`;
}

async function liveLog() {
  const files = {
    "models/z_image_turbo-Q4_K.gguf": "FAKE",
    "models/ae.safetensors": "FAKE",
    "models/Qwen3-4B-Instruct-2507-Q4_K_M.gguf": "FAKE",
  };
  const port = 20000 + Math.floor(Math.random() * 20000);
  files["settings.json"] = JSON.stringify({ terms_accepted: 1, server_port: port, active_model: "z-image-turbo" });
  const host = await startAppHost({ files });
  const browser = await launchBrowser();
  try {
    const { page, close } = await openPage(browser, host.url);
    await page.locator("nav.sidebar").getByRole("button", { name: "Setup" }).click();
    const log = join(host.folders.XDG_CACHE_HOME, "VelkSd", "logs", "sd-server.log");
    for (let t = Date.now(); !existsSync(log); await sleep(50)) {
      if (Date.now() - t > 60_000) throw new Error(`no ${log}:\n${host.output()}`);
    }
    appendFileSync(log, "velk-bench marker start\n");
    await page.locator(".log-box").getByText("velk-bench marker start").waitFor({ timeout: 60_000 });

    await page.evaluate(() => {
      window.__blocks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__blocks.push({ at: e.startTime - window.__t0, ms: e.duration });
      }).observe({ type: "longtask", buffered: false });
      window.__t0 = performance.now();
      window.__gaps = { max: 0, frames: 0 };
      let last = performance.now();
      const frame = (now) => {
        window.__gaps.max = Math.max(window.__gaps.max, now - last);
        window.__gaps.frames++;
        last = now;
        if (!window.__gapsStop) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });

    const total = seconds * rate;
    const start = Date.now();
    let written = 0;
    while (written < total) {
      // Catch up to the rate every 10 ms, as a writer with its own pace does.
      const due = Math.min(total, Math.floor(((Date.now() - start) / 1000) * rate));
      let chunk = "";
      for (; written < due; written++) chunk += engineLine(written) + "\n";
      if (chunk) appendFileSync(log, chunk);
      await sleep(10);
    }
    const wroteMs = Date.now() - start;
    appendFileSync(log, "velk-bench marker end\n");
    await page.locator(".log-box").getByText("velk-bench marker end").waitFor({ timeout: 60_000 });
    const shownMs = Date.now() - start;
    const r = await page.evaluate(() => {
      window.__gapsStop = true;
      const box = document.querySelector(".log-box");
      const last = box.lastElementChild.getBoundingClientRect();
      const shown = box.getBoundingClientRect();
      return {
        blocks: window.__blocks,
        gaps: window.__gaps,
        lines: document.querySelectorAll(".log-line").length,
        // The box follows the log: its last line in sight.
        atEnd: last.bottom <= shown.bottom + 1 && last.top >= shown.top,
      };
    });
    const over = r.blocks.filter((b) => b.ms > 50).map((b) => b.ms);
    console.log(
      `live log: ${written} lines in ${(wroteMs / 1000).toFixed(1)} s (${Math.round((written * 1000) / wroteMs)}/s), ` +
        `the last shown ${shownMs - wroteMs} ms after it was written; ${r.lines} lines kept in the view, ` +
        `${r.atEnd ? "the last in sight" : "the last NOT in sight"}`,
    );
    console.log(
      `  long tasks (over 50 ms): ${over.length}${over.length ? `, longest ${Math.max(...over).toFixed(0)} ms` : ""}; ` +
        `longest frame gap ${r.gaps.max.toFixed(0)} ms over ${r.gaps.frames} frames`,
    );
    if (r.blocks.length) {
      console.log(`  tasks over 50 ms at (s after the feed began): ${r.blocks.map((b) => `${(b.at / 1000).toFixed(2)} (${b.ms.toFixed(0)} ms)`).join(", ")}`);
    }
    await appScreenshot(page, "bench-live-log");
    await close();
  } finally {
    await browser.close();
    await host.stop();
  }
}

bundle();
await liveLog();
