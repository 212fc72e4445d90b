// Image sizes in engine argument lists: reading -W/-H and rounding them down
// to the model's tile size.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace image {

struct Resolution {
  long long Width = 0;  // 0: not given
  long long Height = 0;
};

// ResolutionFromArgs reads the values after "-W" and "-H" (decimal, optional
// sign; later occurrences win). The long spellings are not read.
Resolution ResolutionFromArgs(const std::vector<std::string>& args);

// AlignDown gives the largest multiple of multiple not above v; v itself when
// the multiple is below 2 or v is 0 or less.
long long AlignDown(long long v, long long multiple);

// NoteWriter receives the notes of AlignResolutionInArgs; empty: stdout.
using NoteWriter = std::function<void(std::string_view)>;

// AlignResolutionInArgs rounds every "-W" and "-H" value down to the multiple,
// in place, writing one note for each value it changes.
void AlignResolutionInArgs(std::vector<std::string>& args, long long multiple, const NoteWriter& note = {});

}  // namespace image
