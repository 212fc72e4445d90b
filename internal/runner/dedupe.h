// Removing repeated switches from a finished engine argument list.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// DedupeBoolFlags keeps the first occurrence of each switch and drops later
// copies. A flag with a value is copied together with its value and never
// removed; so is every value of a flag the engine is known to read with a
// value, even one that looks like a switch (a prompt "--vae-tiling").
std::vector<std::string> DedupeBoolFlags(const std::vector<std::string>& args);

// NamesFlag tells whether one of the argument lists holds the flag.
bool NamesFlag(std::string_view flag, std::initializer_list<const std::vector<std::string>*> lists);

// Internal, exposed for tests. isBoolFlag: the token at i is a switch there.
bool isBoolFlag(const std::vector<std::string>& args, size_t i);

}  // namespace runner
