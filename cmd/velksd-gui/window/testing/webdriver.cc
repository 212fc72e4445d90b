/*
 * Speaks the WebDriver protocol as JSON over loopback HTTP to a driver process that each object
 * owns. Start launches the driver and waits until it answers; NewSession then stores the session
 * id that the page methods put into their paths. Find returns an element id, which Click, Clear
 * and Type take. These requests all pass through command, which unwraps the answer's "value" or
 * turns a failure into an error.
 */
#include "window/testing/webdriver.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/ports.h"

namespace gui::window::xtest {

using namespace std::chrono_literals;

namespace {
// The W3C WebDriver standard fixes this string as the key of an element reference in JSON; Find
// reads the element's id from under it.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

base::Result<std::unique_ptr<WebDriver>> WebDriver::Start(const std::filesystem::path& output) {
  auto program = platform::LookPath("WebKitWebDriver");
  if (!program)
    return base::Errorf("WebKitWebDriver not found (package webkit2gtk-driver): {}", program.error().message());
  int port = 0;
  {
    // The driver binds the port itself: reserved only to learn a free one.
    auto reserved = platform::ReservePort();
    if (!reserved) return reserved.error();
    // Only the number leaves this block: the reservation ends with it, before the driver is
    // spawned and has to bind the port.
    port = reserved->port();
  }
  platform::SpawnOptions o;
  o.argv = {program->string(), "--port=" + std::to_string(port)};
  o.out = platform::Stdio::ToFile(output, false);
  o.err = platform::Stdio::SameAsStdout();
  auto p = platform::Spawn(o);
  if (!p) return p.error();
  // From here on the object owns the process, so the error return below ends the driver through
  // the destructor. The constructor is private, hence new and not make_unique.
  std::unique_ptr<WebDriver> d(new WebDriver(std::move(*p), port));
  // Also for the benchmark, which has no test helpers: a plain poll.
  auto until = std::chrono::steady_clock::now() + 30s;
  bool ended = false;
  bool up = false;
  while (!up && !ended && std::chrono::steady_clock::now() < until) {
    // A driver that has exited ends the wait at once, and its output then goes into the error;
    // otherwise /status is asked again every 20 ms.
    ended = d->proc_->TryWait().has_value();
    up = !ended && d->command("GET", "/status", nullptr).has_value();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    return base::Errorf("WebKitWebDriver did not answer on port {}: {}", port, base::ReadFile(output).value_or(""));
  }
  return d;
}

// The session goes first, since deleting it needs a driver that still answers. Kill follows only
// when SIGTERM has not ended the process within 10 s. After a failed Start there is no session and
// EndSession does nothing.
WebDriver::~WebDriver() {
  EndSession();
  (void)proc_->Signal(SIGTERM);
  if (!proc_->WaitFor(10s)) (void)proc_->Kill();
}

// A null body sends no body and no Content-Type, as for GET and DELETE; a POST without parameters
// passes an empty object instead.
base::Result<base::Json> WebDriver::command(const std::string& method, const std::string& path,
                                            const base::Json& body) {
  http::Request r;
  r.Method = method;
  r.URL = "http://127.0.0.1:" + std::to_string(port_) + path;
  r.Timeout = 60s;  // a new session starts the program and WebKit
  if (!body.is_null()) {
    r.Body = base::WriteJSON(body);
    r.Header.Set("Content-Type", "application/json");
  }
  auto res = http::Do(r);
  if (!res) return res.error();
  // Parsed before the status is looked at, because the protocol puts the details of a failure into
  // JSON too. Status 404 with the error "no such element" becomes "POST <path>: HTTP 404 no such
  // element: <message>"; a body that is not JSON is quoted whole.
  auto j = base::ParseJSONLarge(res->Body);
  if (!j) return base::Errorf("{} {}: HTTP {}: {}", method, path, res->Status, res->Body);
  const base::Json& value = (*j)["value"];
  if (res->Status != 200) {
    std::string error = value.is_object() && value.contains("error") ? value["error"].get<std::string>() : "";
    std::string message = value.is_object() && value.contains("message") ? value["message"].get<std::string>() : "";
    return base::Errorf("{} {}: HTTP {} {}: {}", method, path, res->Status, error, message);
  }
  return value;
}

base::Status WebDriver::NewSession(const std::string& binary, const std::vector<std::string>& args) {
  base::Json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  // The session id is stored only on success, so after a failure session_ stays as it was.
  auto v = command("POST", "/session", caps);
  if (!v) return v.error();
  session_ = (*v)["sessionId"].get<std::string>();
  return base::Ok();
}

// The id is cleared whatever the driver answers, so a second call, or the destructor after an
// explicit one, sends nothing.
void WebDriver::EndSession() {
  if (session_.empty()) return;
  (void)command("DELETE", "/session/" + session_, nullptr);
  session_.clear();
}

base::Result<std::string> WebDriver::Find(const std::string& xpath) {
  auto v = command("POST", "/session/" + session_ + "/element", {{"using", "xpath"}, {"value", xpath}});
  if (!v) return v.error();
  return (*v)[kElement].get<std::string>();
}

base::Status WebDriver::Click(const std::string& element) {
  auto v = command("POST", "/session/" + session_ + "/element/" + element + "/click", base::Json::object());
  if (!v) return v.error();
  return base::Ok();
}

base::Status WebDriver::Clear(const std::string& element) {
  auto v = command("POST", "/session/" + session_ + "/element/" + element + "/clear", base::Json::object());
  if (!v) return v.error();
  return base::Ok();
}

// The protocol adds the text to what the field already holds; call Clear first to replace it.
base::Status WebDriver::Type(const std::string& element, const std::string& text) {
  auto v = command("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
  if (!v) return v.error();
  return base::Ok();
}

// The body needs its own return statement; without one the result is JSON null. An exception in
// the script comes back as an error from command.
base::Result<base::Json> WebDriver::Script(const std::string& body, base::Json args) {
  return command("POST", "/session/" + session_ + "/execute/sync", {{"script", body}, {"args", std::move(args)}});
}

base::Result<base::Json> WebDriver::ScriptAsync(const std::string& body, base::Json args) {
  return command("POST", "/session/" + session_ + "/execute/async", {{"script", body}, {"args", std::move(args)}});
}

// The driver sends the picture as a base64 string; the result is the decoded PNG bytes.
base::Result<std::string> WebDriver::Screenshot() {
  auto v = command("GET", "/session/" + session_ + "/screenshot", nullptr);
  if (!v) return v.error();
  auto png = base::Base64Decode(v->get<std::string>());
  if (!png) return base::Error("screenshot: not base64");
  return *png;
}

}  // namespace gui::window::xtest
