// Text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Quote gives the value in double quotes with escapes (the %q form of the
// messages): \" \\ \n \r \t \a \b \f \v, other control bytes as \x.., invalid
// UTF-8 bytes as \x.., non-printable runes as \u.... and printable UTF-8 kept.
std::string Quote(std::string_view s);

// TrimSpace removes Unicode white space at both ends (ASCII blanks, tabs,
// line breaks, U+0085, U+00A0 and the other White_Space runes).
std::string_view TrimSpace(std::string_view s);
// Fields splits at runs of white space (the runes TrimSpace removes); no
// quoting. Only white space gives no fields.
std::vector<std::string> Fields(std::string_view s);
std::string ToLower(std::string_view s);                 // ASCII letters only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// FreeString empties a string and gives its memory back: assigning an empty
// string keeps the capacity.
void FreeString(std::string& s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool ContainsFold(std::string_view haystack, std::string_view needle);

// Shorten cuts a text to its first n bytes followed by "…" when it is longer.
std::string Shorten(std::string_view s, size_t n);

// ValidUTF8 tells whether s is well-formed UTF-8; SanitizeUTF8 replaces every
// invalid byte sequence with U+FFFD.
bool ValidUTF8(std::string_view s);
std::string SanitizeUTF8(std::string_view s);

// ParseInt64 reads a whole decimal integer (optional sign); false when the text
// is empty, has other characters or overflows.
bool ParseInt64(std::string_view s, long long& out);
// ParseFloat64 reads a whole floating-point number as strtod spells it,
// without leading white space; false when the text is empty, has other
// characters, lies beyond the range of a double (1e400, 1e-400) or is not
// finite (inf, nan).
bool ParseFloat64(std::string_view s, double& out);
bool IsAllDigits(std::string_view s);  // non-empty and only 0-9

}  // namespace base
