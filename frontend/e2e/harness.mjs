// Serves the built page on loopback the way the hosts do (with its
// Content-Security-Policy as a header as well) and drives it in Chromium.
import { accessSync, constants } from "node:fs";
import { mkdir, readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { delimiter, extname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

// The test build of the page, with the in-page fake (npm run build:fake).
const dist = fileURLToPath(new URL("../dist-fake/", import.meta.url));
export const resultsDir = fileURLToPath(new URL("../test-results/", import.meta.url));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The policy the page declares in its document; the server sends the same.
export async function pagePolicy() {
  let html;
  try {
    html = await readFile(join(dist, "index.html"), "utf8");
  } catch {
    throw new Error("dist-fake/index.html is missing: run `npm run build:fake` first");
  }
  const m = html.match(/http-equiv="Content-Security-Policy"\s+content="([^"]+)"/);
  if (!m) throw new Error("dist-fake/index.html declares no Content-Security-Policy");
  return m[1];
}

export async function serveDist() {
  const csp = await pagePolicy();
  const server = createServer(async (req, res) => {
    const headers = { "Content-Security-Policy": csp, "Cache-Control": "no-store" };
    let path;
    try {
      path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    } catch {
      res.writeHead(400, headers).end();
      return;
    }
    if (path.endsWith("/")) path += "index.html";
    const file = resolve(dist, `.${path}`);
    if (req.method !== "GET" || !file.startsWith(dist.endsWith(sep) ? dist : dist + sep)) {
      res.writeHead(404, headers).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { ...headers, "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404, headers).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// Chromium from PATH (VELKSD_CHROMIUM names another one).
export function findChromium() {
  if (process.env.VELKSD_CHROMIUM) return process.env.VELKSD_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // next
      }
    }
  }
  return "/usr/bin/chromium";
}

// extraArgs: further Chromium switches (say --host-resolver-rules).
export function launchBrowser({ extraArgs = [] } = {}) {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
      ...extraArgs,
    ],
  });
}

// Opens the address in a fresh browser context. `init` is handed to the fake
// before the page starts; `storage` is put into local storage first. Console
// errors, page errors, HTTP errors and policy violations are collected;
// close() fails the test when there were any.
export async function openPage(browser, url, { init, storage } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  await page.addInitScript(
    ({ init, storage }) => {
      window.__policyViolations = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
      if (init) window.velksdFakeInit = init;
      for (const [k, v] of Object.entries(storage ?? {})) localStorage.setItem(k, v);
    },
    { init, storage },
  );
  await page.goto(url);
  return {
    page,
    async close() {
      const violations = await page.evaluate(() => window.__policyViolations).catch(() => []);
      await context.close();
      const all = [...problems, ...violations.map((v) => `policy violation: ${v}`)];
      if (all.length) throw new Error(all.join("\n"));
    },
  };
}

// Opens the page against the in-page fake (openPage's options).
export function openPanel(browser, base, { init, storage, query = "" } = {}) {
  return openPage(browser, `${base}?backend=fake${query}`, { init, storage });
}

export async function screenshot(page, name, dir = resultsDir) {
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// The arguments of each call of a method the page made to the fake.
export function callsOf(page, method) {
  return page.evaluate((m) => window.velksdFake.calls(m), method);
}

// For a test file: serves dist-fake/ and opens Chromium once, and gives the
// function that runs a test on a fresh panel (openPanel's options) and closes
// it, failing on the problems it collected.
export function panelSuite() {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async function withPanel(opts, fn) {
    const panel = await openPanel(browser, server.url, opts);
    try {
      await fn(panel.page);
    } finally {
      await panel.close();
    }
  };
}
