// AI-provenance marks for the PNG images and WebM videos the system hands out,
// and for the base64 media inside JSON answers.
//
// Marking never stops a caller: on failure the input comes back unchanged with
// the error, and the caller logs it and goes on with the unmarked data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace provenance {

// Info is what a mark records.
struct Info {
  std::string AISystem;     // the model id; empty: not written
  std::string ToolVersion;  // the program version; empty: the tool name alone
  bool Composite = false;   // the result was made from source images
};

// Marked is the data to use (new, or the input unchanged on failure) and the
// error, if there was one. MarkJSON can give both a new body and an error.
struct Marked {
  std::string data;
  std::optional<base::Error> error;
};

// ErrFormat: the data is neither a PNG nor a WebM file.
inline const base::Error ErrFormat{"provenance: weder PNG noch WebM", base::ErrorKind::Invalid};

// Mark marks one PNG or WebM file held in memory.
Marked Mark(std::string_view data, Info info);

// MarkBase64 marks a file given as standard base64 (line breaks skipped) and
// gives it back as standard base64 with padding.
Marked MarkBase64(std::string_view text, Info info);

// MarkJSON marks every base64 PNG or WebM found beneath the members "images",
// "data" and "result" of a JSON object. A body that is not a JSON object, or
// in which nothing was marked, comes back byte for byte.
Marked MarkJSON(std::string_view body, Info info);

}  // namespace provenance
