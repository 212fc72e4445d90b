// A page for the window's tests and benchmark, shaped like the real build
// (index.html, assets/app.js, assets/app.css, the same Content-Security-
// Policy). It calls Version through window.velksdBridge and shows the answer,
// and tells the test what it saw through the call TestReport, which only the
// test's harness answers.
const bridge = window.velksdBridge;
const report = (what, value) => bridge.call("TestReport", [what, String(value)]).catch(() => {});
// A callback two frames later runs once the frame before it was painted.
const afterPaint = (fn) => requestAnimationFrame(() => requestAnimationFrame(fn));
const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

bridge.on("server:log", (p) => {
  show("event", p.line);
  afterPaint(() => report("event", p.line));
});
const remove = bridge.on("server:log", () => report("removed handler ran", ""));
remove();

// server:status asks the page to leave, models:changed to open a window of
// its own: the window must refuse both.
bridge.on("server:status", (p) => {
  report("status", p === undefined ? "no payload" : JSON.stringify(p));
  location.assign("https://example.invalid/away");
});
bridge.on("models:changed", () => {
  const a = document.createElement("a");
  a.href = "https://example.invalid/popup";
  a.target = "_blank";
  document.body.append(a);
  a.click();
  window.open("https://example.invalid/open");
});

bridge.call("Version").then(
  (v) => {
    show("version", "Version " + v);
    afterPaint(() => report("version", v));
  },
  (e) => report("version failed", e.message),
);
bridge.call("GetSettings").then(
  () => report("GetSettings", "answered"),
  (e) => report("GetSettings", e.message),
);
bridge.call("OpenPath", [1]).then(
  () => report("OpenPath", "answered"),
  (e) => report("OpenPath", e.message),
);

// The web view's local storage must outlive a run of the program. Written
// before the report, so the test closes the window only after the write.
const stored = localStorage.getItem("velksd.lang");
localStorage.setItem("velksd.lang", "en");
report("stored", stored);
