// Fast paths for JSON documents that carry large base64 strings.
#include <fmt/format.h>

#include <random>

#include "base/json.h"

namespace base {
namespace {

// Strings shorter than this are left to the parser.
constexpr size_t kLiftMin = 4096;

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The placeholder carries a random tag, so no string of the document itself
// can pose as one.
std::string randomTag() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}:", rng());
}

void restore(Json& j, std::string_view tag, std::vector<std::string>& lifted) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (s.size() > tag.size() + 1 && s[0] == '\0' && std::string_view(s).substr(1, tag.size()) == tag) {
      size_t idx = 0;
      for (char c : std::string_view(s).substr(1 + tag.size())) idx = idx * 10 + static_cast<size_t>(c - '0');
      if (idx < lifted.size()) s = std::move(lifted[idx]);
    }
  } else if (j.is_structured()) {
    for (auto& v : j) restore(v, tag, lifted);
  }
}

}  // namespace

Result<Json> ParseJSONLarge(std::string_view text) {
  if (text.size() < kLiftMin) return ParseJSON(text);
  std::string tag;
  std::string skeleton;
  std::vector<std::string> lifted;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      i++;
      continue;
    }
    size_t j = i + 1;
    bool plain = true;
    while (j < text.size()) {
      auto c = static_cast<unsigned char>(text[j]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        j += 2;
        continue;
      }
      if (c < 0x20 || c > 0x7e) plain = false;
      j++;
    }
    if (j >= text.size()) break;  // unterminated: the parser reports it
    size_t len = j - i - 1;
    if (plain && len >= kLiftMin) {
      size_t k = j + 1;
      while (k < text.size() && jsonSpace(text[k])) k++;
      bool isKey = k < text.size() && text[k] == ':';
      if (!isKey) {
        if (tag.empty()) {
          tag = randomTag();
          skeleton.reserve(text.size() / 8);
        }
        skeleton.append(text.substr(copied, i - copied));
        skeleton += "\"\\u0000";
        skeleton += tag;
        skeleton += std::to_string(lifted.size());
        skeleton += '"';
        lifted.emplace_back(text.substr(i + 1, len));
        copied = j + 1;
      }
    }
    i = j + 1;
  }
  if (lifted.empty()) return ParseJSON(text);
  skeleton.append(text.substr(copied));
  auto doc = ParseJSON(skeleton);
  if (!doc) return doc.error();
  restore(*doc, tag, lifted);
  return doc;
}

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
      WriteOptions opt;
      opt.escapeHTML = escapeHTML;
      out += WriteJSON(Json(std::string(s)), opt);
      return;
    }
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  out += s;
  out += '"';
}

}  // namespace base
