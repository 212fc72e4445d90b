/*
 * Keeps named secrets either as one file each in a folder or in a map guarded by a mutex, and
 * decides which store callers get. The file store passes each name through entryPath before
 * touching the disk, so a name stays a single path component. An installed override, guarded by a
 * mutex of its own, goes before the file store.
 */
#include "platform/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/folders.h"

namespace platform {

base::Result<std::filesystem::path> FileSecretStore::entryPath(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::Error("invalid secret name", base::ErrorKind::Invalid);
  }
  // DefaultSecretStore passes an empty path when it finds no configuration folder. Without this
  // check the entry would become a relative path in the working directory.
  if (dir_.empty()) return base::Error("no per-user configuration folder", base::ErrorKind::NotFound);
  return dir_ / name;
}

base::Result<std::string> FileSecretStore::Get(const std::string& name) {
  auto p = entryPath(name);
  if (!p) return p.error();
  auto data = base::ReadFile(*p);
  if (!data) return data.error();
  return std::move(*data);
}

base::Status FileSecretStore::Set(const std::string& name, const std::string& value) {
  auto p = entryPath(name);
  if (!p) return p.error();
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::Error("creating " + dir_.string() + ": " + ec.message());
  // create_directories leaves an existing folder's mode alone and gives a new one what the umask
  // allows, so the mode is set on each write.
  if (chmod(dir_.c_str(), 0700) != 0) return base::Error("chmod " + dir_.string() + ": " + base::ErrnoText(errno));
  return base::WriteFileAtomic(*p, value, std::filesystem::perms(0600));
}

base::Status FileSecretStore::Delete(const std::string& name) {
  auto p = entryPath(name);
  if (!p) return p.error();
  // An entry that is already gone counts as deleted, so Delete can be repeated.
  if (unlink(p->c_str()) != 0 && errno != ENOENT) {
    return base::Error("remove " + p->string() + ": " + base::ErrnoText(errno));
  }
  return base::Ok();
}

base::Result<std::string> MemorySecretStore::Get(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return base::Error("no secret " + name, base::ErrorKind::NotFound);
  return it->second;
}

base::Status MemorySecretStore::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[name] = value;
  return base::Ok();
}

base::Status MemorySecretStore::Delete(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.erase(name);
  return base::Ok();
}

namespace {
std::mutex overrideMu;
// Gives a reference to the shared slot: hold overrideMu while reading or replacing it.
std::shared_ptr<SecretStore>& overrideStore() {
  static std::shared_ptr<SecretStore> s;
  return s;
}
}  // namespace

std::shared_ptr<SecretStore> DefaultSecretStore() {
  {
    std::lock_guard<std::mutex> lock(overrideMu);
    if (overrideStore()) return overrideStore();
  }
  // Made per call: the configuration folder follows the environment.
  auto dir = UserConfigDir();
  return std::make_shared<FileSecretStore>(dir ? *dir / "VelkSd" : std::filesystem::path());
}

void SetDefaultSecretStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard<std::mutex> lock(overrideMu);
  overrideStore() = std::move(store);
}

}  // namespace platform
