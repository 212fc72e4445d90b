// velk_downloader_fetch MODELS_DIR FILE_NAME URL: downloads one file with
// the line reporter on standard error; exit status 0 on success, else 1.
#include <unistd.h>

#include <cstdio>

#include "downloader/downloader.h"
#include "progress/progress.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velk_downloader_fetch MODELS_DIR FILE_NAME URL\n");
    return 2;
  }
  auto reporter = progress::NewLineReporter(progress::FdWriter(STDERR_FILENO));
  auto st = downloader::EnsureModelWithProgress(argv[1], argv[2], argv[3], "", *reporter);
  if (!st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
