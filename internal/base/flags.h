// Command-line flags: -name value, --name value, -name=value; a bool flag only
// as -name or -name=true|false. Parsing stops at the first non-flag argument;
// "--" ends the flags. An undefined flag or a missing or bad value prints the
// error and the usage (exit status 2 for the caller); -h / -help prints the
// usage (exit status 0).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace base {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name);

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, long long* target, long long def, std::string usage);
  void Float(const std::string& name, double* target, double def, std::string usage);
  void DurationFlag(const std::string& name, Duration* target, Duration def, std::string usage);

  Outcome Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  bool IsSet(const std::string& name) const { return set_.count(name) > 0; }
  const std::string& Name() const { return name_; }

  // Usage runs on a parse error and a help request; by default it writes
  // "Usage of <name>:" and the flag list.
  std::function<void()> Usage;
  // Defaults gives the flag list: each flag sorted by name with its type, its
  // help text and its default when that is not zero, false or empty.
  std::string Defaults() const;
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  void Write(std::string_view text) const;

 private:
  enum class Kind { String, Bool, Int, Float, Duration };
  struct Flag {
    Kind kind;
    void* target;
    std::string def;
    std::string usage;
  };
  bool setValue(const std::string& name, Flag& f, const std::string& value, std::string& err);
  Outcome fail(const std::string& message);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
};

// ExitStatus maps a parse outcome that is not Ok to the program's exit status.
inline int ExitStatus(FlagSet::Outcome o) {
  return o == FlagSet::Outcome::Help ? 0 : 2;
}

}  // namespace base
