/*
 * Cuts, folds, quotes, checks and parses text held as bytes. The functions that need whole
 * characters walk the text with decodeRune and advance by the size it returns; each has to deal
 * with size 0 itself, or its loop would stand still on an invalid byte. Case folding touches ASCII
 * letters only. Nothing is kept between calls. TrimSpace returns a view into the caller's bytes,
 * which must outlive it, and the parsers write their out argument only on success.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

// decodeRune reads one UTF-8 sequence; size 0 means an invalid byte at s[0].
struct Rune {
  char32_t r;
  size_t size;
};

// s must not be empty, since s[0] is read unchecked. The lead byte fixes the length and each
// further byte adds six bits: E2 80 A6 gives 0x2000 | 0 | 0x26 = U+2026 with size 3.
Rune decodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {((b0 & 0x1F) << 6) | at(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    char32_t r = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms, such as E0 80 80 for 0, and surrogates, which UTF-8 may not carry.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    char32_t r = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // An F4 lead can still pass the last code point: F4 90 80 80 gives 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable in the sense of the quoting rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space. A small table suffices for the
// runes that are not: controls, separators other than space, surrogates,
// private use and a few format characters.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen (format)
  // Spaces other than the ASCII one count as unprintable, so Quote writes U+3000 as an escape that
  // a reader can tell from a blank.
  if (r != ' ' && isSpaceRune(r)) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, which are noncharacters: 0x1FFFE & 0xFFFE is
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    Rune ru = decodeRune(s.substr(i));
    // Only one byte is used up, so a valid sequence right after the bad byte is still decoded.
    if (ru.size == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    char32_t r = ru.r;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, ru.size));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += ru.size;
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading runes.
  while (!s.empty()) {
    Rune ru = decodeRune(s);
    if (ru.size == 0 || !isSpaceRune(ru.r)) break;
    s.remove_prefix(ru.size);
  }
  // Trailing runes: step back to the start of the last sequence.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Backs over at most three continuation bytes, the most a sequence can have. For 61 E3 80 80,
    // start goes 3, 2, 1 and stops at the lead byte E3.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    Rune ru = decodeRune(s.substr(start));
    // The sequence must fill the whole tail. In 20 80 the space decodes with size 1 but the tail
    // is 2 bytes, so the stray byte ends the trimming.
    if (ru.size != s.size() - start || !isSpaceRune(ru.r)) break;
    s.remove_suffix(ru.size);
  }
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos in start means that no field is open.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Rune ru = decodeRune(s.substr(i));
    // An invalid byte counts as one byte of field text, so it neither splits a field nor stalls
    // the loop.
    size_t n = ru.size == 0 ? 1 : ru.size;
    bool space = ru.size != 0 && isSpaceRune(ru.r);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // find would match an empty separator at pos each time and pos would not move, so the loop would
  // not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    // Empty pieces are kept, unlike in Fields: "a,,b" at "," gives "a", "" and "b", and an empty
    // text gives one empty piece.
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

std::string Shorten(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The mark is three bytes on top of n, so a shortened text is n + 3 bytes long.
  return std::string(s.substr(0, n)) + "\xE2\x80\xA6";
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Rune ru = decodeRune(s.substr(i));
    if (ru.size == 0) return false;
    i += ru.size;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune ru = decodeRune(s.substr(i));
    if (ru.size == 0) {
      // One mark is written per invalid byte: a cut-off E2 80 gives two. The result can thus
      // outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, ru.size));
    i += ru.size;
  }
  return out;
}

bool ParseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars does not accept a plus sign, so it is stepped over here.
  if (*b == '+') b++;
  if (b == e) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // The end check refuses leftovers such as the "a" in "12a"; overflow arrives through ec.
  if (ec != std::errc() || p != e) return false;
  out = v;
  return true;
}

bool ParseFloat64(std::string_view s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::string text(s);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would make a good
  // number fail.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool IsAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void FreeString(std::string& s) {
  // The temporary takes over the old buffer and frees it at the end of the statement.
  std::string().swap(s);
}

}  // namespace base
