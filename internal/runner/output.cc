/*
 * Turns finished image bytes into a named file on disk and supplies the console text around it.
 * The name is built from model id and time, checked against the output folder, and then claimed by
 * createOutputFile, which may add a suffix, so callers must use the path it returns. Marking works
 * on bytes in memory and never touches the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "provenance/provenance.h"
#include "runner/runner.h"
#include "version/version.h"

namespace runner {

Console StdConsole() {
  Console c;
  c.Out = [](std::string_view s) { base::WriteAll(STDOUT_FILENO, s); };
  c.Err = [](std::string_view s) { base::WriteAll(STDERR_FILENO, s); };
  c.UnixNow = [] { return static_cast<long long>(std::time(nullptr)); };
  return c;
}

std::string OutputName(const std::string& modelID, long long unixSeconds) {
  return fmt::format("{}_{}.png", modelID, unixSeconds);
}

base::Result<fs::path> outputPath(const std::string& dir, const std::string& modelID, long long unixSeconds) {
  std::string name = OutputName(modelID, unixSeconds);
  // The id comes from the catalogue; it must not name a place outside the
  // output folder.
  auto p = base::SafeJoin(dir.empty() ? fs::path(".") : fs::path(dir), name);
  if (!p) return p.error();
  // With no folder given, the join against "." serves only as the check; the result stays the bare
  // name, such as m_5.png.
  return dir.empty() ? fs::path(name) : *p;
}

base::Result<fs::path> createOutputFile(const fs::path& path, std::string_view data) {
  // Only the last extension is split off, so dots in a model id stay in the stem.
  fs::path stem = path.parent_path() / path.stem();
  std::string ext = path.extension().string();
  // Two runs in one second share a name; the later one takes the next free
  // suffix instead of replacing the earlier image.
  for (int n = 0;; n++) {
    fs::path p = n == 0 ? path : fs::path(stem.string() + "_" + std::to_string(n) + ext);
    // O_EXCL makes the existence test and the creation one step, so two processes cannot both
    // claim a name.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name leads to another try; a missing folder, for example, fails at once.
      if (errno == EEXIST && n < 100000) continue;
      return base::Error("open " + p.string() + ": " + base::ErrnoText(errno));
    }
    bool ok = base::WriteAll(fd, data);
    // errno is saved here because close and unlink below may overwrite it.
    int err = ok ? 0 : errno;
    // close runs even after a failed write, but its error counts only if the write succeeded.
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(p.c_str());
      return base::Error("write " + p.string() + ": " + base::ErrnoText(err));
    }
    return p;
  }
}

std::string shellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    const std::string& a = args[i];
    if (a.find_first_of(" \t\n\"'\\") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string markImage(std::string_view data, const GenerateRequest& req, const Console& console) {
  provenance::Info info{req.Model.ID, version::Version, !req.InputImage.empty()};
  provenance::Marked m = provenance::Mark(data, info);
  if (m.error) {
    console.Err(fmt::format("warning: image not marked as AI-generated: {}\n", m.error->message()));
    return std::string(data);
  }
  // A member of a local is not moved implicitly on return, so without std::move the image would be
  // copied.
  return std::move(m.data);
}

}  // namespace runner
