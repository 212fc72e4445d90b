#include "bridge/binding.h"

#include "base/strings.h"

namespace gui::bridge {
namespace internal {

std::string ArgCountError(std::string_view method, size_t want, size_t got) {
  if (want == 0) return fmt::format("{}: keine Argumente erwartet, {} erhalten", method, got);
  return fmt::format("{}: {} {} erwartet, {} erhalten", method, want, want == 1 ? "Argument" : "Argumente", got);
}

}  // namespace internal

std::string UnknownMethodError(std::string_view method) {
  return "unbekannte Methode: " + base::Quote(method);
}

std::string UnavailableError(std::string_view method) {
  return "nicht verfügbar: " + std::string(method);
}

}  // namespace gui::bridge
