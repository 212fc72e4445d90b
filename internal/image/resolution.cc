/*
 * Reads and rewrites the pixel sizes in an engine argument list, testing each token together with
 * its successor as a flag and its value.
 */
#include "image/resolution.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace image {

Resolution ResolutionFromArgs(const std::vector<std::string>& args) {
  Resolution r;
  // Stopping one short covers an empty list and a final flag without a value.
  for (size_t i = 0; i + 1 < args.size(); i++) {
    long long v = 0;
    if (!base::ParseInt64(args[i + 1], v)) continue;
    if (args[i] == "-W") r.Width = v;
    if (args[i] == "-H") r.Height = v;
  }
  return r;
}

long long AlignDown(long long v, long long multiple) {
  if (multiple < 2 || v <= 0) return v;
  // Integer division drops the remainder: 1000 / 64 is 15, and 15 * 64 is 960.
  return v / multiple * multiple;
}

void AlignResolutionInArgs(std::vector<std::string>& args, long long multiple, const NoteWriter& note) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] != "-W" && args[i] != "-H") continue;
    long long v = 0;
    if (!base::ParseInt64(args[i + 1], v)) continue;
    long long aligned = AlignDown(v, multiple);
    // A value already aligned keeps its spelling, such as "+128".
    if (aligned == v) continue;
    std::string text =
        fmt::format("[resolution] {} {} → {} (aligned to multiple of {})\n", args[i], v, aligned, multiple);
    if (note) {
      note(text);
    } else {
      base::WriteAll(STDOUT_FILENO, text);
    }
    args[i + 1] = std::to_string(aligned);
  }
}

}  // namespace image
