#include "platform/desktop.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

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

}  // namespace

base::Status OpenInFileManager(const std::filesystem::path& path) {
  if (path.empty()) return base::Error("open: empty path", base::ErrorKind::Invalid);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Error("open " + path.string() + ": " + ec.message());
  return openWith(abs.string());
}

base::Status OpenInBrowser(const std::string& address) {
  if (address.empty() || base::StartsWith(address, "-")) {
    return base::Error("open: not an address: " + base::Quote(address), base::ErrorKind::Invalid);
  }
  return openWith(address);
}

}  // namespace platform
