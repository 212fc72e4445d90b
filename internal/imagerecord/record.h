// Image records: beside every image the system keeps, a Markdown record that
// any Markdown viewer shows (title, image, prompt, source previews, negative
// prompt, layout, a table of details and how to get the same result again),
// and JPEG thumbnails of the source images. Records are German unless the
// record language is exactly "en".
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace imagerecord {

namespace fs = std::filesystem;

// LocalTime is a moment together with the UTC offset of the zone it was taken
// in, so a record shows the clock time of the machine that made the result.
struct LocalTime {
  std::chrono::system_clock::time_point when{};
  std::chrono::seconds utcOffset{0};  // east of UTC

  static LocalTime Now();
  // In gives the moment in the machine's zone.
  static LocalTime In(std::chrono::system_clock::time_point t);
};

// Source is one source (reference) image of a result.
struct Source {
  std::string Name;   // the file name as the caller got it; may be empty
  std::string Data;   // the encoded image
  std::string thumb;  // relative path of its thumbnail, set while saving
  std::string full;   // Name, when a file of that name lies beside the record
};

struct GenerationRecord {
  std::string PromptText;
  std::string UsedModel;
  std::string UsedProfile;
  int PixelWidth = 0;
  int PixelHeight = 0;
  int StepCount = 0;  // 0 or less: the model's default
  long long UsedSeed = 0;
  std::chrono::nanoseconds ComputeTime{0};
  LocalTime CreatedTime;
  std::string AppVersion;
  std::string PeakUsage;
  std::string RequestedBy;
  std::string NegativeText;
  std::vector<Source> SourceImages;
  std::string LayoutJSON;
  int FrameCount = 0;  // above 0: a video record
  int FrameRate = 0;
};

// Saved tells where a save left its file; a record that failed after the
// image was written still names the image, together with the error.
struct Saved {
  fs::path path;
  base::Status status;

  bool ok() const { return status.has_value(); }
};

// Save writes the source thumbnails, the PNG bytes as given and the record
// under a fresh stem in folder.
Saved Save(const fs::path& folder, std::string_view png, std::string_view lang, const GenerationRecord& rec);

// SaveVideo is Save for a video: the bytes go to the stem with the extension
// ext (a container name such as "webm", letters and digits only), and the
// stem is also free of a file with that extension.
Saved SaveVideo(const fs::path& folder, std::string_view video, std::string_view ext, std::string_view lang,
                const GenerationRecord& rec);

// SaveText writes the record alone: no image line, no thumbnails.
Saved SaveText(const fs::path& folder, std::string_view lang, const GenerationRecord& rec);

// Markdown gives the record text; an empty image name leaves out the image
// line (a video record always shows its play link).
std::string Markdown(std::string_view imageName, std::string_view lang, const GenerationRecord& rec);

}  // namespace imagerecord
