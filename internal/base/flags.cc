/*
 * Turns a program's argument list into typed variables that the caller owns, and writes the
 * matching help text. Registering a flag stores its default in the target at once and records the
 * target's address with the kind, so registration has to come before Parse. Parse then walks the
 * arguments, converts each value by its flag's kind and leaves the unconsumed tail for Args.
 * Errors go through fail, which writes the message and the usage; that output reaches the function
 * given to SetOutput, or standard error if there is none.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"

namespace base {
namespace {

// The match is exact, so "tRUE" and "yes" are refused, and out stays untouched on a refusal.
bool parseBool(const std::string& s, bool& out) {
  static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(s)) {
    out = true;
    return true;
  }
  if (no.count(s)) {
    out = false;
    return true;
  }
  return false;
}

std::string fmtFloat(double v) {
  std::string s = fmt::format("{}", v);
  // Whole numbers lose a trailing ".0", so "8.0" reads "8" and a zero default becomes the "0" that
  // Defaults leaves out.
  if (EndsWith(s, ".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  // The lambda holds this object's address, so a FlagSet has to stay where it was built: the Usage
  // of a copy would still print the original's flags.
  Usage = [this] { Write("Usage of " + name_ + ":\n" + Defaults()); };
}

void FlagSet::Write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

// The target must outlive every Parse call, since only its address is kept. Registering a name
// again replaces the earlier entry.
void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::String, target, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Bool, target, def ? "true" : "false", std::move(usage)};
}

void FlagSet::Int(const std::string& name, long long* target, long long def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, std::to_string(def), std::move(usage)};
}

void FlagSet::Float(const std::string& name, double* target, double def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Float, target, fmtFloat(def), std::move(usage)};
}

void FlagSet::DurationFlag(const std::string& name, Duration* target, Duration def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Duration, target, FormatDuration(def), std::move(usage)};
}

bool FlagSet::setValue(const std::string& name, Flag& f, const std::string& value, std::string& err) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::Bool: {
      bool b = false;
      if (!parseBool(value, b)) {
        err = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
        return false;
      }
      *static_cast<bool*>(f.target) = b;
      return true;
    }
    case Kind::Int: {
      long long v = 0;
      if (!ParseInt64(value, v)) {
        err = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name);
        return false;
      }
      *static_cast<long long*>(f.target) = v;
      return true;
    }
    case Kind::Float: {
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(value.c_str(), &end);
      // strtod accepts an empty string without moving end, hence the separate check; "1.5x" stops
      // at the x, and "1e999" sets ERANGE. errno is cleared first because strtod does not reset it
      // on success.
      if (value.empty() || *end != '\0' || errno == ERANGE) {
        err = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name);
        return false;
      }
      *static_cast<double*>(f.target) = v;
      return true;
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) {
        err = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, d.error().message());
        return false;
      }
      *static_cast<Duration*>(f.target) = *d;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::fail(const std::string& message) {
  Write(message + "\n");
  if (Usage) Usage();
  return Outcome::Error;
}

// Flags are stored as they are met, so after an error those before the bad one keep their new
// values and Args is empty.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" counts as the first non-flag argument.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-o=a=b" gives the name "o" and the value "a=b".
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program may register its own "h" or "help".
      if (name == "help" || name == "h") {
        if (Usage) Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    std::string err;
    // A bool flag never takes the next argument: "-v false" sets v to true and leaves "false" as
    // the first of Args.
    if (f.kind == Kind::Bool) {
      if (hasValue) {
        bool b = false;
        if (!parseBool(value, b))
          return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
        *static_cast<bool*>(f.target) = b;
      } else {
        *static_cast<bool*>(f.target) = true;
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "-n -5" gives n the value "-5".
        value = args[++i];
      }
      if (!setValue(name, f, value, err)) return fail(err);
    }
    set_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string usage = f.usage;
    std::string type;
    // A back-quoted word in the help text names the value.
    size_t q1 = usage.find('`');
    // With a single back quote q2 stays npos and the text is left alone; "write to `file`" gives
    // the type "file" and the text "write to file".
    size_t q2 = q1 == std::string::npos ? q1 : usage.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      type = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + type + usage.substr(q2 + 1);
    } else {
      switch (f.kind) {
        case Kind::String:
          type = "string";
          break;
        case Kind::Bool:
          type = "";
          break;
        case Kind::Int:
          type = "int";
          break;
        case Kind::Float:
          type = "float";
          break;
        case Kind::Duration:
          type = "duration";
          break;
      }
    }
    if (!type.empty()) line += " " + type;
    // Only a one-letter flag without a type, such as "  -v", fits in four characters and keeps its
    // help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string u;
    for (char c : usage) {
      u += c;
      if (c == '\n') u += "    \t";
    }
    line += u;
    bool zero = f.def.empty() || f.def == "0" || f.def == "false" || f.def == "0s";
    if (!zero) {
      line += f.kind == Kind::String ? " (default " + Quote(f.def) + ")" : " (default " + f.def + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace base
