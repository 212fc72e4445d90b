// The steps of a save, shared by the image and video savers of this package
// and used by its tests and benchmark; not for other packages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "imagerecord/record.h"

namespace imagerecord {

// baseName gives "<date>_<time>_<model>_<seed>", e.g.
// 2025-03-14_093005_flux-dev-q8_42.
std::string baseName(const GenerationRecord& rec);

// freeStem creates folder and reserves a stem in it: the first of the base
// name, then base name _2, _3, ... whose .png, .webm and mediaSuffix (when
// given, with its dot) do not exist and whose .md it could create
// exclusively (left empty, for the caller to fill). Two saves at the same
// moment therefore never share a stem.
base::Result<fs::path> freeStem(const fs::path& folder, const GenerationRecord& rec, std::string_view mediaSuffix = {});

// releaseStem removes the still empty record that freeStem reserved, for a
// save that failed before its record was written.
void releaseStem(const fs::path& stem);

// saveThumbs writes a JPEG thumbnail per source into folder/sources, named
// after the stem's base name and the source's number from 1, and gives the
// sources with thumb and full set. A source that cannot be decoded or written
// is logged and gets no thumbnail.
std::vector<Source> saveThumbs(const fs::path& folder, const fs::path& stem, const std::vector<Source>& sources);

// writeThumb scales the image to at most 320 pixels on its longer side,
// blends it over white and writes it as JPEG of quality 85.
base::Status writeThumb(const fs::path& path, std::string_view data);

}  // namespace imagerecord
