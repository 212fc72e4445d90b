// Pieces shared by the PNG, WebM and JSON code of the package; not for callers.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "provenance/provenance.h"

namespace provenance::internal {

// tool is the creating tool's name with the version; sourceType is the IPTC
// digital source type URI.
std::string tool(const Info& info);
std::string_view sourceType(const Info& info);

base::Result<std::string> markPNG(std::string_view data, const Info& info);
base::Result<std::string> markWebM(std::string_view data, const Info& info);

}  // namespace provenance::internal
