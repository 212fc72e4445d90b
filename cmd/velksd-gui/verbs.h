// The verbs velksd-gui answers without a window. Only the first argument is
// looked at, and only for an exact match; anything else opens the window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gui {

enum class Verb { Window, Paths, Version };

Verb VerbOf(const std::vector<std::string>& args);

// RunVerb answers a verb on standard output and gives its exit status;
// nullopt when the window is to open.
std::optional<int> RunVerb(const std::vector<std::string>& args);

}  // namespace gui
