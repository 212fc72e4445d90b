/*
 * Starts the X server and the D-Bus daemon for the window tests and inspects what is on the
 * screen. Both Start methods spawn a child with its stdout on a pipe and wait for the one line
 * that tells where it can be reached; the returned object owns the child and ends it when
 * destroyed. Screenshot and WindowInfo run command-line X tools against a display and hand on
 * their output, and ContentPixels judges a picture.
 */
#include "window/testing/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace gui::window::xtest {
namespace {

using namespace std::chrono_literals;

// readLine reads up to a line break from fd within the limit.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  // At the time limit, or when the child closes its end, the result is whatever came so far,
  // perhaps nothing. The line break stays in, so callers trim and check the text.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the fixed deadline decides: an
    // interruption 10 s into a 30 s limit leaves 20 s.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// Allows a channel to differ by 6 either way: 30 and 36 are near, 30 and 37 are not.
bool near(int a, int b) {
  return std::abs(a - b) <= 6;
}

}  // namespace

// Each failure sets why and gives null; the fixture shows that text as its reason to skip. On
// success why is left alone.
std::unique_ptr<Xvfb> Xvfb::Start(std::string& why) {
  auto program = platform::LookPath("Xvfb");
  if (!program) {
    why = "Xvfb is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  platform::SpawnOptions o;
  // -displayfd: the server picks a free display and tells its number.
  o.argv = {program->string(), "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
  o.out = platform::Stdio::Pipe();
  o.err = platform::Stdio::Null();
  auto p = platform::Spawn(o);
  if (!p) {
    why = p.error().message();
    return nullptr;
  }
  // The server writes its number once it is ready, so this read is also the wait for its start.
  // "99\n" is trimmed to "99" and becomes the display ":99".
  std::string line(base::TrimSpace(readLine((*p)->Stdout().get(), 30s)));
  if (!base::IsAllDigits(line)) {
    why = "Xvfb told no display number";
    return nullptr;
  }
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(*p), ":" + line));
}

Xvfb::~Xvfb() {
  (void)proc_->Signal(SIGTERM);
  if (!proc_->WaitFor(10s)) (void)proc_->Kill();
}

std::unique_ptr<SessionBus> SessionBus::Start() {
  auto program = platform::LookPath("dbus-daemon");
  if (program) {
    platform::SpawnOptions o;
    // --nofork keeps the daemon in the spawned process; if it forked away, the destructor's signal
    // would miss it.
    o.argv = {program->string(), "--session", "--nofork", "--nopidfile", "--print-address=1"};
    o.out = platform::Stdio::Pipe();
    o.err = platform::Stdio::Null();
    if (auto p = platform::Spawn(o)) {
      std::string address(base::TrimSpace(readLine((*p)->Stdout().get(), 30s)));
      if (!address.empty()) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return std::unique_ptr<SessionBus>(new SessionBus(std::move(*p)));
      }
    }
  }
  // Reached when the daemon is not installed, does not start or prints no address. An address that
  // leads nowhere is set because, with the variable unset, clients may look for the user's own
  // bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velksd-no-bus", 1);
  return nullptr;
}

SessionBus::~SessionBus() {
  (void)proc_->Signal(SIGTERM);
  if (!proc_->WaitFor(10s)) (void)proc_->Kill();
}

// Changes this process's environment, from which WebKit and child processes take it, so it has to
// run before the first web view. Xvfb has no GPU: drawing goes through Mesa's software renderer
// and WebKit's DMA-BUF path is off.
void WebKitUnderXvfb() {
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

base::Result<imageio::Image> Screenshot(const std::string& display) {
  auto program = platform::LookPath("import");
  if (!program) return program.error();
  platform::RunOptions o;
  // Takes the whole screen, not one window, and writes the PNG to standard output, so no temporary
  // file is needed.
  o.argv = {program->string(), "-display", display, "-window", "root", "png:-"};
  o.limit = 60s;
  auto run = platform::RunCaptured(o);
  if (!run) return run.error();
  if (!run->Success()) return base::Errorf("import: {}", run->status.String());
  return imageio::Decode(run->output);
}

// Counts pixels that are neither pure black nor near bg in all three channels. With bg 30,30,30
// the pixel 33,28,30 is background, while 30,30,40 counts because of its last channel. The image
// needs at least three channels, a fourth is ignored, and one without pixels gives 0.
size_t ContentPixels(const imageio::Image& img, imageio::Rgb bg) {
  size_t n = 0;
  const size_t pixels = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  for (size_t i = 0; i < pixels; i++) {
    const uint8_t* px = img.pixels.data() + i * static_cast<size_t>(img.channels);
    bool black = px[0] == 0 && px[1] == 0 && px[2] == 0;
    bool background = near(px[0], bg.r) && near(px[1], bg.g) && near(px[2], bg.b);
    if (!black && !background) n++;
  }
  return n;
}

base::Result<std::string> WindowInfo(const std::string& display, const std::string& title) {
  auto program = platform::LookPath("xwininfo");
  if (!program) return program.error();
  auto xwininfo = [&](std::vector<std::string> args) -> base::Result<std::string> {
    platform::RunOptions o;
    o.argv = {program->string(), "-display", display};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.limit = 30s;
    auto run = platform::RunCaptured(o);
    if (!run) return run.error();
    if (!run->Success()) return base::Errorf("xwininfo: {}", run->status.String());
    return run->output;
  };
  // GTK gives its hidden leader window the title too: take the window that
  // can be drawn on.
  auto tree = xwininfo({"-root", "-tree"});
  if (!tree) return tree.error();
  // The quotes and the colon make the whole title match, so a window whose title merely contains
  // it is passed over.
  const std::string named = " " + base::Quote(title) + ": ";
  for (const std::string& line : base::Split(*tree, "\n")) {
    auto t = base::TrimSpace(line);
    if (!base::StartsWith(t, "0x") || t.find(named) == std::string_view::npos) continue;
    // The id is the text before the first space of the line. If this query fails, the search goes
    // on with the next match.
    auto info = xwininfo({"-id", std::string(t.substr(0, t.find(' ')))});
    if (info && info->find("Class: InputOutput") != std::string::npos) return info;
  }
  return base::Errorf("xwininfo: no window {}", base::Quote(title));
}

}  // namespace gui::window::xtest
