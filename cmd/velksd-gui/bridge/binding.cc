/*
 * Words the German error texts of bridge calls and searches a call's arguments for NUL bytes.
 * NulError starts one walk per argument; nulIn recurses through arrays and objects, extending the
 * path as it descends, and the first hit ends the search.
 */
#include "bridge/binding.h"

#include "base/strings.h"

namespace gui::bridge {
namespace internal {

std::string ArgCountError(std::string_view method, size_t want, size_t got) {
  if (want == 0) return fmt::format("{}: keine Argumente erwartet, {} erhalten", method, got);
  return fmt::format("{}: {} {} erwartet, {} erhalten", method, want, want == 1 ? "Argument" : "Argumente", got);
}

namespace {

std::optional<std::string> nulIn(const base::Json& v, const std::string& path) {
  if (v.is_string()) {
    // Searching the whole std::string finds a NUL that a C-string function would take for the end.
    if (v.get_ref<const std::string&>().find('\0') == std::string::npos) return std::nullopt;
    return "Text mit NUL-Zeichen in " + path;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); i++) {
      if (auto e = nulIn(v[i], fmt::format("{}[{}]", path, i))) return e;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The path stops at the enclosing object, so the message itself never carries the key's NUL
      // byte.
      if (it.key().find('\0') != std::string::npos) return "Name mit NUL-Zeichen in " + path;
      if (auto e = nulIn(it.value(), path + "." + it.key())) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NulError(const base::Json& args) {
  // The parser limits the nesting, so the walk stays shallow.
  for (size_t i = 0; i < args.size(); i++) {
    if (auto e = nulIn(args[i], fmt::format("args[{}]", i))) return e;
  }
  return std::nullopt;
}

}  // namespace internal

std::string UnknownMethodError(std::string_view method) {
  return "unbekannte Methode: " + base::Quote(method);
}

std::string UnavailableError(std::string_view method) {
  return "nicht verfügbar: " + std::string(method);
}

}  // namespace gui::bridge
