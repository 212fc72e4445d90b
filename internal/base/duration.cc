/*
 * Converts between duration texts and a count of nanoseconds and rounds such counts. Parsing first
 * asks whether the text is a plain number, taken as seconds; otherwise it adds up number and unit
 * pairs as a magnitude and puts the sign on at the end. Formatting also splits off the sign first,
 * then works on an unsigned magnitude. Limits just under the int64 range are checked before a
 * floating value is converted, since an out-of-range conversion is undefined in C++.
 */
#include "base/duration.h"

#include <cmath>
#include <cstdint>

#include "base/strings.h"

namespace base {
namespace {

struct Unit {
  std::string_view name;
  int64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // µs, micro sign
    {"\xCE\xBCs", 1000},                                          // μs, Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000},
};

// fmtFrac writes v/10^prec with trailing zeros of the fraction removed.
std::string fmtFrac(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; i++)
    div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // to_string drops leading zeros, which count here: 1050000 with prec 6 has the fraction 50000,
    // padded to "050000" and cut to "05", so "1.05".
    f = std::string(prec - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0')
      f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = TrimSpace(text);
  auto bad = [&] { return Errorf("invalid duration {}", Quote(text)); };
  if (s.empty()) return bad();

  // A bare number means seconds ("300", "1.5").
  bool bare = true;
  int dots = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '.') {
      dots++;
    } else if (!(c >= '0' && c <= '9') && !(i == 0 && (c == '-' || c == '+'))) {
      bare = false;
      break;
    }
  }
  if (bare) {
    if (dots > 1) return bad();
    std::string str(s);
    char* end = nullptr;
    double secs = std::strtod(str.c_str(), &end);
    // 9.2e9 seconds are 9.2e18 nanoseconds, just below the int64 maximum of about 9.22e18.
    if (end == str.c_str() || *end != '\0' || !std::isfinite(secs) || std::fabs(secs) > 9.2e9) return bad();
    return Duration(static_cast<int64_t>(std::llround(secs * 1e9)));
  }

  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    // Number: digits, optionally a fraction.
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      i++;
    size_t intEnd = i;
    size_t fracEnd = i;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        i++;
      fracEnd = i;
    }
    // At least one digit is needed: ".5s" has fracEnd 2 and passes, "." before a unit has 1 and
    // fails.
    if (intEnd == 0 && fracEnd <= 1) return bad();
    long double value = std::strtold(std::string(s.substr(0, fracEnd)).c_str(), nullptr);
    s.remove_prefix(fracEnd);
    // Unit: the longest name that matches.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9'))
      u++;
    if (u == 0) return Errorf("missing unit in duration {}", Quote(text));
    std::string_view unit = s.substr(0, u);
    const Unit* found = nullptr;
    for (const Unit& cand : kUnits) {
      if (cand.name == unit) found = &cand;
    }
    if (found == nullptr) return Errorf("unknown unit {} in duration {}", Quote(unit), Quote(text));
    total += value * static_cast<long double>(found->ns);
    if (total > 9.2e18L) return bad();
    s.remove_prefix(u);
  }
  // Rounds halves up on the magnitude, so 1.5ns gives 2 and -1.5ns gives -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the lowest int64 directly would overflow; adding 1 first keeps it in range.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fmtFrac(u, 3) + "\xC2\xB5s";
    } else {
      out = fmtFrac(u, 6) + "ms";
    }
  } else {
    // 3607s splits into 7s and 60 minutes, which become "1h", "0m" and "7s": a zero minute stays
    // once there are hours.
    uint64_t secsPart = u % 60000000000ULL;  // seconds with fraction, in ns
    uint64_t mins = u / 60000000000ULL;
    out = fmtFrac(secsPart, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Duration RoundDuration(Duration d, Duration m) {
  int64_t n = d.count(), q = m.count();
  if (q <= 0) return d;
  int64_t r = n % q;
  // The remainder takes the sign of n in C++: -2500ms with m = 1s gives -500ms, turned to 500ms,
  // and the tie goes to -3s.
  if (n < 0) {
    r = -r;
    if (r + r < q) return Duration(n + r);
    return Duration(n - q + r);
  }
  if (r + r < q) return Duration(n - r);
  return Duration(n + q - r);
}

}  // namespace base
