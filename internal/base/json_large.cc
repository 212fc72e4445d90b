// Fast paths for JSON documents that carry large base64 strings.
#include <fmt/format.h>

#include <optional>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace base {
namespace {

// Strings shorter than this are left to the parser.
constexpr size_t kLiftMin = 4096;

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The placeholder carries a random tag, so no string of the document itself
// can pose as one.
std::string randomTag() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}:", rng());
}

// allPlain tells whether every byte can stand in a JSON string as it is:
// printable ASCII other than '"' and '\\' (and "<", ">", "&" with
// escapeHTML). Base64 images of megabytes pass here, 16 bytes at a time.
bool allPlain(std::string_view s, bool escapeHTML) {
  auto plain = [escapeHTML](unsigned char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'));
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f), above = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed compares: bytes from 0x80 on are negative and fail the first.
    __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(x, below), _mm_cmplt_epi8(x, above));
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    if (escapeHTML) {
      bad = _mm_or_si128(
          bad, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    }
    if (_mm_movemask_epi8(_mm_andnot_si128(bad, ok)) != 0xffff) return false;
  }
#endif
  for (; i < s.size(); i++) {
    if (!plain(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

Result<LargeJSON> LargeJSON::Parse(std::string_view text) {
  LargeJSON out;
  if (text.size() < kLiftMin) {
    auto doc = ParseJSON(text);
    if (!doc) return doc.error();
    out.doc_ = std::move(*doc);
    return out;
  }
  std::string skeleton;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      i++;
      continue;
    }
    // The next quote ends the string unless a backslash comes first; only
    // then is the string walked byte by byte.
    size_t j = text.find('"', i + 1);
    if (j == std::string_view::npos) break;
    bool plain = allPlain(text.substr(i + 1, j - i - 1), false);
    if (!plain) {
      j = i + 1;
      while (j < text.size() && text[j] != '"')
        j += text[j] == '\\' ? 2 : 1;
    }
    if (j >= text.size()) break;  // unterminated: the parser reports it
    size_t len = j - i - 1;
    if (plain && len >= kLiftMin) {
      size_t k = j + 1;
      while (k < text.size() && jsonSpace(text[k]))
        k++;
      bool isKey = k < text.size() && text[k] == ':';
      if (!isKey) {
        if (out.tag_.empty()) {
          out.tag_ = randomTag();
          skeleton.reserve(text.size() / 8);
        }
        skeleton.append(text.substr(copied, i - copied));
        skeleton += "\"\\u0000";
        skeleton += out.tag_;
        skeleton += std::to_string(out.lifted_.size());
        skeleton += '"';
        out.lifted_.push_back(text.substr(i + 1, len));
        copied = j + 1;
      }
    }
    i = j + 1;
  }
  auto doc = ParseJSON(out.lifted_.empty() ? text : std::string_view(skeleton.append(text.substr(copied))));
  if (!doc) return doc.error();
  out.doc_ = std::move(*doc);
  return out;
}

std::optional<size_t> LargeJSON::liftedIndex(const Json& j) const {
  if (!j.is_string() || tag_.empty()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  if (s.size() <= tag_.size() + 1 || s[0] != '\0' || std::string_view(s).substr(1, tag_.size()) != tag_) {
    return std::nullopt;
  }
  size_t idx = 0;
  for (char c : std::string_view(s).substr(1 + tag_.size()))
    idx = idx * 10 + static_cast<size_t>(c - '0');
  if (idx >= lifted_.size()) return std::nullopt;
  return idx;
}

std::optional<std::string_view> LargeJSON::Text(const Json& j) const {
  if (!j.is_string()) return std::nullopt;
  if (auto idx = liftedIndex(j)) return lifted_[*idx];
  return std::string_view(j.get_ref<const std::string&>());
}

void LargeJSON::restore(Json& j) const {
  if (j.is_string()) {
    if (auto idx = liftedIndex(j)) j = std::string(lifted_[*idx]);
  } else if (j.is_structured()) {
    for (auto& v : j)
      restore(v);
  }
}

Json LargeJSON::Take() && {
  restore(doc_);
  return std::move(doc_);
}

Result<Json> ParseJSONLarge(std::string_view text) {
  auto doc = LargeJSON::Parse(text);
  if (!doc) return doc.error();
  return std::move(*doc).Take();
}

bool PlainJSONText(std::string_view s, bool escapeHTML) {
  return allPlain(s, escapeHTML);
}

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  if (!allPlain(s, escapeHTML)) {
    WriteOptions opt;
    opt.escapeHTML = escapeHTML;
    out += WriteJSON(Json(std::string(s)), opt);
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  out += s;
  out += '"';
}

}  // namespace base
