/*
 * Implements the test helpers for temporary folders, environment variables, polling, ports, log
 * capture and image metadata. Most are guards: the constructor changes something outside the
 * object and the destructor undoes it, so a test that leaves early still cleans up.
 */
#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

#include "base/log.h"

namespace testutil {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real name.
  std::string tmpl = (fs::temp_directory_path() / "velk-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links, so paths built from it match those a program reports after resolving
  // them.
  path_ = fs::canonical(tmpl);
}

// The error_code overloads keep a failed clean-up from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore write bits a test may have taken away, so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Done before the iterator moves on, since it enters the folder only in the next increment.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. A variable that was not set leaves
  // old_ empty, and the destructor then unsets it.
  if (const char* v = getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitListening(int port, std::chrono::milliseconds limit) {
  return WaitFor(
      [port] {
        // Each attempt uses a fresh socket, because one whose connect failed cannot be relied on
        // for another try.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
      },
      limit);
}

HeldPort::HeldPort(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // A destructor does not run when its constructor throws, so the socket is closed by hand.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot hold a port on 127.0.0.1");
  }
  // Read back through getsockname, because port 0 lets the kernel choose.
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

LogCapture::LogCapture() {
  // The sink holds this, so the object must stay in place while it is installed.
  base::SetLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  base::SetLogSink({});
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    n += l.find(text) != std::string::npos;
  return n;
}

base::Json ExiftoolProvenance(const fs::path& png) {
  auto tool = platform::LookPath("exiftool");
  if (!tool) return nullptr;
  platform::RunOptions o;
  o.argv = {
      tool->string(),  "-j",        "-n", "-XMP-iptcExt:DigitalSourceType", "-XMP:AISystemUsed", "-XMP-xmp:CreatorTool",
      "-PNG:Software", png.string()};
  o.limit = std::chrono::seconds(60);
  auto r = platform::RunCaptured(o);
  if (!r || !r->Success()) return nullptr;
  auto j = base::ParseJSON(r->output);
  if (!j || !j->is_array() || j->empty()) return nullptr;
  // exiftool's JSON output is an array with one object per file, and one file was given.
  return (*j)[0];
}

}  // namespace testutil
