// Runs the page against the real App: velksd-gui-web from a build, in a
// temporary install folder with the real velksd-server and the fake engine,
// its user folders in a temporary home, driven in Chromium.
//
//   const withApp = appSuite();
//   it("…", () => withApp({ env, files, storage }, async ({ page, host }) => { … }));
//
// The build's bin folder comes from VELKSD_BIN (scripts/test sets it); the
// fakes lie beside it in ../fakes.
import { spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readdir, readFile, readlink, rm, stat, writeFile, cp } from "node:fs/promises";
import { request as httpRequest } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { launchBrowser, openPage, screenshot } from "./harness.mjs";

const repo = fileURLToPath(new URL("../../", import.meta.url));
const FIRST_LINE_MS = 30_000;
const EXIT_MS = 30_000;

export function binDir() {
  const bin = process.env.VELKSD_BIN;
  if (!bin) throw new Error("VELKSD_BIN is not set: it names the build's bin folder (build/bin)");
  return resolve(bin);
}

// Screenshots of the real App go beside the build's programs, out of git.
export function screenshotsDir() {
  return join(binDir(), "..", "screenshots");
}

export function appScreenshot(page, name) {
  return screenshot(page, name, screenshotsDir());
}

// makeInstall lays out a fresh install folder and user folders under one
// temporary folder: config/ from the repository, bin/ with velksd-gui-web and
// velksd-server from the build and sd-server from the fakes, and `files`
// (path relative to the install folder -> content) on top. The programs are
// copied, not linked: each finds its install folder from its own path.
export async function makeInstall({ files = {} } = {}) {
  const bin = binDir();
  const fakes = join(bin, "..", "fakes");
  const root = await mkdtemp(join(tmpdir(), "velksd-e2e-"));
  const install = join(root, "install");
  const user = join(root, "user");
  await mkdir(join(install, "bin"), { recursive: true });
  await cp(join(repo, "config"), join(install, "config"), { recursive: true });
  for (const [from, name] of [
    [join(bin, "velksd-gui-web"), "velksd-gui-web"],
    [join(bin, "velksd-server"), "velksd-server"],
    [join(fakes, "sd-server"), "sd-server"],
  ]) {
    await copyFile(from, join(install, "bin", name));
  }
  for (const [rel, content] of Object.entries(files)) {
    const p = join(install, rel);
    await mkdir(dirname(p), { recursive: true });
    await writeFile(p, content);
  }
  const home = join(user, "home");
  const folders = {
    HOME: home,
    XDG_CACHE_HOME: join(user, "cache"),
    XDG_CONFIG_HOME: join(user, "config"),
    XDG_DATA_HOME: join(user, "data"),
  };
  for (const d of Object.values(folders)) await mkdir(d, { recursive: true });
  return { root, install, fakes, folders };
}

// childEnv: ours without the user's folders and without settings of the
// suite and its fakes, then the temporary folders, the fakes first on PATH
// (nvidia-smi, xdg-open, ffmpeg) and `env` on top.
function childEnv(layout, env) {
  const out = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k === "HOME" || k.startsWith("XDG_") || k.startsWith("VELKSD_") || k.startsWith("FAKE_")) continue;
    out[k] = v;
  }
  return { ...out, ...layout.folders, PATH: `${layout.fakes}:${process.env.PATH ?? ""}`, ...env };
}

// pidsUnder lists the processes whose program lies in the folder.
async function pidsUnder(folder) {
  const pids = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = await readlink(`/proc/${name}/exe`);
      if (exe.startsWith(folder + "/")) pids.push(`${name} ${exe}`);
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

async function exists(p) {
  try {
    await stat(p);
    return true;
  } catch {
    return false;
  }
}

// rawRequest: an HTTP request with exactly the given fields (Host included).
function rawRequest(port, path, { method = "GET", headers = {}, body } = {}) {
  return new Promise((ok, fail) => {
    const opts = { host: "127.0.0.1", port, path, method, headers, setHost: !("Host" in headers) };
    const req = httpRequest(opts, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => ok({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", fail);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// startAppHost starts velksd-gui-web in a fresh install (makeInstall's
// `files`, extra environment in `env`, say FAKE_SD_DELAY_MS for the engine)
// and waits for its first line. The host it gives:
//   url, origin, port, token, cookie   the start address and its parts
//   install, root, folders             the install folder, the temporary root, HOME and XDG_*
//   output()                           what it wrote so far (standard output and error)
//   request(path, opts)                an HTTP request with the session cookie ({ status, headers, body })
//   close()                            the window's close path: { closed }
//   drop(paths)                        the files-dropped hook with these paths
//   stop()                             SIGTERM; fails unless it ends with status 0 and leaves
//                                      no process of the install folder and no PID file
export async function startAppHost({ env = {}, files = {} } = {}) {
  const layout = await makeInstall({ files });
  const child = spawn(join(layout.install, "bin", "velksd-gui-web"), [], {
    cwd: layout.install,
    env: childEnv(layout, env),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const exited = new Promise((ok) => child.on("exit", (code, signal) => ok({ code, signal })));
  const first = await new Promise((ok, fail) => {
    let stdout = "";
    const timer = setTimeout(
      () => fail(new Error(`no first line within ${FIRST_LINE_MS} ms:\n${output}`)),
      FIRST_LINE_MS,
    );
    child.stdout.on("data", (d) => {
      output += d;
      stdout += d;
      const nl = stdout.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        ok(stdout.slice(0, nl));
      }
    });
    child.stderr.on("data", (d) => (output += d));
    child.on("error", fail);
    exited.then(({ code, signal }) =>
      fail(new Error(`velksd-gui-web ended (${code ?? signal}) before its first line:\n${output}`)),
    );
  }).catch(async (err) => {
    child.kill("SIGKILL");
    await rm(layout.root, { recursive: true, force: true });
    throw err;
  });
  const m = first.match(/^velksd-gui-web: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/);
  if (!m) throw new Error(`unexpected first line: ${first}`);
  const [, url, portText, token] = m;
  const port = Number(portText);
  const cookie = `velksd_token_${port}=${token}`;
  let stopped = null;

  const host = {
    url,
    origin: `http://127.0.0.1:${port}`,
    port,
    token,
    cookie,
    ...layout,
    output: () => output,
    request: (path, { headers = {}, ...opts } = {}) =>
      rawRequest(port, path, { ...opts, headers: { Cookie: cookie, ...headers } }),
    async close() {
      const r = await host.request("/test/close", { method: "POST" });
      if (r.status !== 200) throw new Error(`close: HTTP ${r.status} ${r.body}`);
      return JSON.parse(r.body);
    },
    async drop(paths) {
      const r = await host.request("/test/drop", { method: "POST", body: JSON.stringify(paths) });
      if (r.status !== 204) throw new Error(`drop: HTTP ${r.status} ${r.body}`);
    },
    stop() {
      stopped ??= (async () => {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
        let timer;
        const end = await Promise.race([
          exited,
          new Promise((ok) => (timer = setTimeout(() => ok(null), EXIT_MS))),
        ]);
        clearTimeout(timer);
        const problems = [];
        if (!end) {
          child.kill("SIGKILL");
          problems.push(`still running ${EXIT_MS} ms after SIGTERM`);
        } else if (end.code !== 0) {
          problems.push(`ended with ${end.code ?? end.signal}`);
        }
        const left = await pidsUnder(layout.install);
        if (left.length) problems.push(`left running: ${left.join(", ")}`);
        const pidFile = join(layout.folders.XDG_CACHE_HOME, "VelkSd", ".velksd-server.pid");
        if (await exists(pidFile)) problems.push(`left behind: ${pidFile}`);
        await rm(layout.root, { recursive: true, force: true });
        if (problems.length) throw new Error(`velksd-gui-web: ${problems.join("; ")}\n${output}`);
      })();
      return stopped;
    },
  };
  return host;
}

// appSuite: for a test file. Launches Chromium once (extraArgs: further
// switches) and gives the function that runs a test on a fresh host with the
// page open in a fresh context (openPage's `storage`, startAppHost's `env`
// and `files`), then closes the page and stops the host, failing on what
// either found.
export function appSuite({ extraArgs = [] } = {}) {
  let browser;
  before(async () => {
    browser = await launchBrowser({ extraArgs });
  });
  after(async () => {
    await browser?.close();
  });
  const withApp = async function withApp({ env, files, storage } = {}, fn) {
    const host = await startAppHost({ env, files });
    let failure;
    try {
      const panel = await openPage(browser, host.url, { storage });
      try {
        await fn({ page: panel.page, host, browser });
      } finally {
        await panel.close();
      }
    } catch (err) {
      failure = err;
    }
    try {
      await host.stop();
    } catch (err) {
      failure ??= err;
    }
    if (failure) {
      if (failure instanceof Error && !failure.message.includes(host.output())) {
        failure.message += `\n-- velksd-gui-web output --\n${host.output()}`;
      }
      throw failure;
    }
  };
  withApp.browser = () => browser;
  return withApp;
}

// freePort: a loopback port nobody listens on now.
export async function freePort() {
  const server = createServer();
  await new Promise((ok, fail) => server.listen(0, "127.0.0.1", ok).on("error", fail));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// settingsWithOwnPorts: the repository's shipped settings.json with a free
// server port and engine address, and `extra` on top, as the text for
// makeInstall's files["config/settings.json"], so that runs side by side do
// not meet on the default ports. (Before its first start the App still takes
// a server answering on 18081 for a foreign one.)
export async function settingsWithOwnPorts(extra = {}) {
  const shipped = JSON.parse(await readFile(join(repo, "config", "settings.json"), "utf8"));
  return JSON.stringify({
    ...shipped,
    server_url: `http://127.0.0.1:${await freePort()}`,
    server_port: await freePort(),
    ...extra,
  });
}

// Whether anything lies at the path, for the tests' checks of files.
export { exists };
