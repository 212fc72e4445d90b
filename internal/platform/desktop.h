// The desktop's default programs: the file manager and the web browser,
// reached through xdg-open with an argument list, never through a shell. Both
// hand the target over and return without waiting for the program.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// OpenInFileManager shows a folder (or opens a file) with the desktop's
// program for it. A relative path is made absolute from the working folder
// first, so a name such as "-x" never reads as an option of the opener. The
// result only tells whether the opener started.
base::Status OpenInFileManager(const std::filesystem::path& path);

// OpenInBrowser hands an address to the default browser; an address that
// begins with "-" is refused. The result only tells whether the opener
// started.
base::Status OpenInBrowser(const std::string& address);

}  // namespace platform
