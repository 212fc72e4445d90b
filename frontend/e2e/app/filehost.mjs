// A loopback file host in the shape of a model repository, for downloads
// through the real App: HEAD answers the size, GET the bytes with the
// X-Linked-Etag digest the downloader verifies. A file can be refused (a
// gated repository), paced (so that progress shows) and held part-way (so
// that a download is still running when the test cancels it).
//
//   const files = await startFileHost();
//   files.put("/acme/tiny/resolve/main/tiny.gguf", "weights");
//   files.put("/acme/big/resolve/main/big.gguf", bigBuffer, { pace: { bytes: 65536, ms: 40 }, holdAt: 1 << 20 });
//   files.refuse("/acme/big/", 403);   // every path under the prefix, until files.refuse("/acme/big/", 0)
//   files.url("/acme/tiny/resolve/main/tiny.gguf")   -> http://127.0.0.1:PORT/acme/...
//   files.requests                      [{ method, path, authorization }]
//   await files.close();
import { createHash } from "node:crypto";
import { createServer } from "node:http";

export async function startFileHost() {
  const files = new Map(); // path -> { body, sha256, pace, holdAt }
  const refused = new Map(); // path prefix -> status
  const held = new Set(); // paths whose transfers wait at holdAt
  const waiting = new Set(); // resume functions of held transfers
  const requests = [];
  const sockets = new Set();

  function refusal(path) {
    for (const [prefix, status] of refused) if (path.startsWith(prefix)) return status;
    return 0;
  }

  function send(res, f, path) {
    let at = 0;
    let timer;
    let done = false;
    const end = () => {
      done = true;
      clearTimeout(timer);
    };
    res.on("close", end);
    const step = f.pace?.bytes ?? f.body.length;
    const next = () => {
      if (done) return;
      if (at >= f.body.length) {
        res.end();
        end();
        return;
      }
      if (held.has(path) && f.holdAt !== undefined && at >= f.holdAt) {
        const resume = () => {
          waiting.delete(resume);
          next();
        };
        waiting.add(resume);
        return;
      }
      const stop = f.holdAt !== undefined && held.has(path) && at < f.holdAt ? f.holdAt : f.body.length;
      const piece = f.body.subarray(at, Math.min(at + step, stop));
      at += piece.length;
      res.write(piece);
      timer = setTimeout(next, f.pace?.ms ?? 0);
    };
    next();
  }

  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    requests.push({ method: req.method, path, authorization: req.headers.authorization ?? "" });
    const status = refusal(path);
    if (status) {
      res.writeHead(status, { "Content-Type": "text/plain" }).end("Access to this repository is restricted.");
      return;
    }
    const f = files.get(path);
    if (!f || (req.method !== "GET" && req.method !== "HEAD")) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("Entry not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": "application/octet-stream",
      "Content-Length": String(f.body.length),
      "X-Linked-Etag": `"${f.sha256}"`,
    });
    if (req.method === "HEAD") res.end();
    else send(res, f, path);
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((ok, fail) => server.listen(0, "127.0.0.1", ok).on("error", fail));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    requests,
    url: (path) => origin + path,
    // put serves body under path. pace: { bytes, ms } sends that many bytes
    // per period; holdAt: the transfer stops after that many bytes until
    // release(path).
    put(path, body, { pace, holdAt } = {}) {
      const buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
      files.set(path, { body: buf, sha256: createHash("sha256").update(buf).digest("hex"), pace, holdAt });
      if (holdAt !== undefined) held.add(path);
    },
    // refuse answers every path under the prefix with the status (0: serve again).
    refuse(prefix, status) {
      if (status) refused.set(prefix, status);
      else refused.delete(prefix);
    },
    release(path) {
      held.delete(path);
      for (const resume of [...waiting]) resume();
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((ok) => server.close(ok));
    },
  };
}
