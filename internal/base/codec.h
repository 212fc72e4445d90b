// Standard base64 and SHA-256.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);
// Base64Decode accepts only the standard alphabet with correct "=" padding;
// with skipLineBreaks, CR and LF anywhere in the text are ignored. nullopt for
// any other character or missing padding.
std::optional<std::string> Base64Decode(std::string_view text, bool skipLineBreaks = false);

// Sha256 hashes incrementally; Hex gives the lower-case digest.
class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  std::string Hex();  // finishes the hash

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string Sha256Hex(std::string_view data);

// SecretEquals compares a presented secret with the real one in constant time
// (over SHA-256 digests, so neither the content nor the length of the secret
// shows in the time taken).
bool SecretEquals(std::string_view presented, std::string_view secret);

}  // namespace base
