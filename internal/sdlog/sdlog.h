// sdlog recognises the engine's progress-bar lines among the lines of its
// log and turns them into a progress record, the payload of the page event
// "engine:progress".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace sdlog {

enum class Kind {
  Sampling,  // denoising steps: it/s or s/it
  Loading,   // reading model files: KB/s, MB/s or GB/s
};

// KindText gives "sampling" or "loading".
std::string_view KindText(Kind k);

struct Progress {
  sdlog::Kind Kind = sdlog::Kind::Sampling;
  long long Step = 0;   // the step just finished
  long long Steps = 1;  // the step total, 1 or more
  std::string Speed;    // as the engine printed it: "1.23it/s", "4.50s/it", "35.2MB/s"
};

// Parse recognises a line (as logtail::Clean leaves it) that ends with the
// engine's bar: "|", blanks, step "/" total, blanks, "-", blanks, the speed,
// then only white space. A total of 0, a number too long for an integer and a
// line with more text after the speed are not recognised; neither is a line
// of 4 KiB or more.
std::optional<Progress> Parse(std::string_view line);

// ToJSON writes {"kind","step","steps","speed"}.
base::Json ToJSON(const Progress& p);

}  // namespace sdlog
