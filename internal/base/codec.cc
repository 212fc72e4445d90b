/*
 * Turns bytes into base64 and back, hashes them with OpenSSL's SHA-256 and compares secrets
 * through those digests. The lookup tables are built at compile time from the one alphabet string,
 * so encoder and decoder cannot disagree. Both directions size the output first and work on whole
 * groups of 3 bytes or 4 characters, then treat the last group apart, since only it may hold
 * padding. A Sha256 object takes data in order and is finished by one call to Hex; SecretEquals
 * hashes both sides before it compares.
 */
#include "base/codec.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so the entries outside the alphabet need a mark of their own.
  for (auto& v : t)
    v = -1;
  for (int i = 0; i < 64; i++)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

// Tables for the bulk of megabyte images: two alphabet characters per 12
// bits when encoding; each character's bits already in place when decoding,
// with bit 24 marking a byte outside the alphabet.
struct pairTable {
  std::array<std::array<char, 2>, 4096> t{};
  constexpr pairTable() {
    for (size_t i = 0; i < 4096; i++)
      t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
};
constexpr pairTable kPairs;

struct quadTables {
  std::array<uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  constexpr quadTables() {
    // Marks all bytes as bad first; the loop below then clears the mark for the 64 alphabet
    // characters by overwriting it.
    for (size_t i = 0; i < 256; i++)
      d0[i] = d1[i] = d2[i] = d3[i] = 1u << 24;
    for (uint32_t i = 0; i < 64; i++) {
      auto c = static_cast<unsigned char>(kAlphabet[i]);
      d0[c] = i << 18;
      d1[c] = i << 12;
      d2[c] = i << 6;
      d3[c] = i;
    }
  }
};
constexpr quadTables kQuad;

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.resize((data.size() + 2) / 3 * 4);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    unsigned v = (static_cast<unsigned>(p[i]) << 16) | (static_cast<unsigned>(p[i + 1]) << 8) | p[i + 2];
    // The upper 12 of the 24 bits pick the first two characters, the lower 12 the other two.
    std::memcpy(o, kPairs.t[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs.t[v & 4095].data(), 2);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned>(p[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned>(p[i + 1]) << 8;
    o[0] = static_cast<unsigned char>(kAlphabet[(v >> 18) & 63]);
    o[1] = static_cast<unsigned char>(kAlphabet[(v >> 12) & 63]);
    o[2] = rest == 2 ? static_cast<unsigned char>(kAlphabet[(v >> 6) & 63]) : '=';
    o[3] = '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view input, bool skipLineBreaks) {
  std::string stripped;
  std::string_view text = input;
  // Two memchr scans: find_first_of would test every byte against the set.
  if (skipLineBreaks && (input.find('\n') != std::string_view::npos || input.find('\r') != std::string_view::npos)) {
    stripped.reserve(input.size());
    for (char c : input) {
      if (c != '\r' && c != '\n') stripped += c;
    }
    text = stripped;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Every quad but the last is four alphabet characters: images of megabytes
  // pass here, so the loop writes into the sized buffer and checks once.
  size_t i = 0;
  uint32_t bad = 0;
  // Stops before the last quad: "aGVsbG8=" runs the loop once, for "aGVs", and leaves "bG8=" to
  // the code below.
  for (; i + 4 < text.size(); i += 4, o += 3) {
    uint32_t n = kQuad.d0[p[i]] | kQuad.d1[p[i + 1]] | kQuad.d2[p[i + 2]] | kQuad.d3[p[i + 3]];
    // Valid characters fill bits 0 to 23 only, so one bad byte anywhere leaves bit 24 set here.
    bad |= n;
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  if ((bad >> 24) != 0) return std::nullopt;
  // The last quad may end in one or two "=".
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; k++) {
    char c = text[i + k];
    // A "=" in the first two places is not padding; it falls through to the table, which refuses
    // it.
    if (c == '=' && k >= 2) {
      pad++;
      v[k] = 0;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    v[k] = kDecode[static_cast<unsigned char>(c)];
    if (v[k] < 0) return std::nullopt;
  }
  if (pad == 1 && text[i + 3] != '=') return std::nullopt;
  unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  o[0] = static_cast<unsigned char>((n >> 16) & 0xFF);
  if (pad < 2) o[1] = static_cast<unsigned char>((n >> 8) & 0xFF);
  if (pad < 1) o[2] = static_cast<unsigned char>(n & 0xFF);
  // The buffer was sized for full groups: 8 characters give 6 bytes, and one "=" cuts them to the
  // 5 of "hello".
  out.resize(out.size() - static_cast<size_t>(pad));
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(const void* data, size_t n) {
  EVP_DigestUpdate(ctx_.get(), data, n);
}

std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

bool SecretEquals(std::string_view presented, std::string_view secret) {
  std::string a = Sha256Hex(presented);
  std::string b = Sha256Hex(secret);
  // Both digests have 64 characters whatever the inputs' lengths, so a.size() covers b as well.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
