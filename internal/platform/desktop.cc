#include "platform/desktop.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"
#include "platform/process.h"

namespace platform {
namespace {

// The openers we started. They are reaped when the next one starts; whatever
// still runs at exit is disowned, since the program it opened (a browser
// that xdg-open waits for, say) must not end with us.
class Launched {
 public:
  ~Launched() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& p : running_) {
      if (!p->TryWait()) p->Disown();
    }
  }
  void Add(std::unique_ptr<Process> p) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(running_, [](const std::unique_ptr<Process>& q) { return q->TryWait().has_value(); });
    running_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Process>> running_;
};

Launched& launched() {
  static Launched l;
  return l;
}

base::Status openWith(const std::string& target) {
  auto opener = LookPath("xdg-open");
  if (!opener) return opener.error();
  SpawnOptions o;
  o.argv = {opener->string(), target};
  o.out = Stdio::Null();
  o.err = Stdio::Null();
  // Its own group: an interrupt typed in our terminal must not reach the
  // program it opens.
  o.ownGroup = true;
  auto p = Spawn(o);
  if (!p) return p.error();
  launched().Add(std::move(*p));
  return base::Ok();
}

base::Result<std::filesystem::path> absolutePath(const std::filesystem::path& path) {
  if (path.empty()) return base::Error("open: empty path", base::ErrorKind::Invalid);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Error("open " + path.string() + ": " + ec.message());
  return abs;
}

// fileURI percent-encodes every byte but the unreserved ones and "/", so the
// address also stands safely inside the tool's quoted argument.
std::string fileURI(const std::filesystem::path& abs) {
  std::string out = "file://";
  for (char ch : abs.string()) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// showItems asks the desktop's file manager over the session bus; false
// when there is no bus, no such service or no tool to reach it.
bool showItems(const std::filesystem::path& abs) {
  auto tool = LookPath("gdbus");
  if (!tool) return false;
  RunOptions o;
  o.argv = {tool->string(),
            "call",
            "--session",
            "--timeout",
            "5",
            "--dest",
            "org.freedesktop.FileManager1",
            "--object-path",
            "/org/freedesktop/FileManager1",
            "--method",
            "org.freedesktop.FileManager1.ShowItems",
            "['" + fileURI(abs) + "']",
            "''"};
  o.limit = std::chrono::seconds(6);
  auto r = RunCaptured(o);
  return r && r->Success();
}

}  // namespace

base::Status OpenInFileManager(const std::filesystem::path& path) {
  auto abs = absolutePath(path);
  if (!abs) return abs.error();
  return openWith(abs->string());
}

base::Status RevealInFileManager(const std::filesystem::path& path) {
  auto abs = absolutePath(path);
  if (!abs) return abs.error();
  if (showItems(*abs)) return base::Ok();
  return openWith(abs->parent_path().string());
}

base::Status OpenInBrowser(const std::string& address) {
  if (address.empty() || base::StartsWith(address, "-")) {
    return base::Error("open: not an address: " + base::Quote(address), base::ErrorKind::Invalid);
  }
  return openWith(address);
}

}  // namespace platform
