// Protected per-user storage for the two secrets of the system: the Hugging
// Face token ("hf_token") and the server access key ("server_api_key").
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace platform {

inline constexpr const char* kSecretHFToken = "hf_token";
inline constexpr const char* kSecretServerAPIKey = "server_api_key";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Get gives the stored value; ErrorKind::NotFound when there is none.
  virtual base::Result<std::string> Get(const std::string& name) = 0;
  virtual base::Status Set(const std::string& name, const std::string& value) = 0;
  virtual base::Status Delete(const std::string& name) = 0;
};

// FileSecretStore keeps each entry in a file readable by the user alone (0600)
// inside a folder only the user may enter (0700).
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<std::string> Get(const std::string& name) override;
  base::Status Set(const std::string& name, const std::string& value) override;
  base::Status Delete(const std::string& name) override;

 private:
  base::Result<std::filesystem::path> entryPath(const std::string& name) const;
  std::filesystem::path dir_;
};

// MemorySecretStore is for tests.
class MemorySecretStore : public SecretStore {
 public:
  base::Result<std::string> Get(const std::string& name) override;
  base::Status Set(const std::string& name, const std::string& value) override;
  base::Status Delete(const std::string& name) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// DefaultSecretStore: the file store in VelkSd under the per-user
// configuration folder, unless a test installed another one.
std::shared_ptr<SecretStore> DefaultSecretStore();
void SetDefaultSecretStore(std::shared_ptr<SecretStore> store);  // nullptr restores the default

}  // namespace platform
