// Choosing the stem, writing thumbnails, image and record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "imageio/image.h"
#include "imagerecord/internal.h"

namespace imagerecord {
namespace {

constexpr fs::perms kFileMode = fs::perms(0644);

// Appends to the text instead of replacing an extension, because a stem may contain dots of its
// own: in "x_v1.5_0" everything from ".5_0" on would be taken for the extension.
fs::path withSuffix(const fs::path& stem, std::string_view suffix) {
  return fs::path(stem.string() + std::string(suffix));
}

}  // namespace

LocalTime LocalTime::In(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalTime{t, std::chrono::seconds(tm.tm_gmtoff)};
}

LocalTime LocalTime::Now() {
  return In(std::chrono::system_clock::now());
}

base::Result<fs::path> freeStem(const fs::path& folder, const GenerationRecord& rec) {
  if (auto st = base::MkdirAll(folder); !st) return st.error();
  const fs::path first = folder / baseName(rec);
  for (long n = 1;; n++) {
    fs::path stem = n == 1 ? first : fs::path(fmt::format("{}_{}", first.string(), n));
    // Looking for media files before reserving means that a stem taken by an image alone is passed
    // over without leaving an empty record beside it.
    if (base::Exists(withSuffix(stem, ".png")) || base::Exists(withSuffix(stem, ".webm"))) continue;
    // Creating the record exclusively is the reservation: of two saves that
    // pick the same stem at once, one gets EEXIST and moves on.
    fs::path md = withSuffix(stem, ".md");
    int fd = open(md.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return stem;
    }
    // Only EEXIST means that the stem is taken. Any other error, such as a folder without write
    // permission, would come back for every number, and the loop would not end.
    if (errno != EEXIST) return base::Error("open " + md.string() + ": " + base::ErrnoText(errno));
  }
}

void releaseStem(const fs::path& stem) {
  fs::path md = withSuffix(stem, ".md");
  struct stat st {};
  // A record that already has content, or anything that is not a regular file, is left in place.
  if (stat(md.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(md.c_str());
}

base::Status writeThumb(const fs::path& path, std::string_view data) {
  auto img = imageio::Decode(data);
  if (!img) return img.error();
  double longer = std::max(img->width, img->height);
  // Capped at 1, so small images are not enlarged: 4000 x 1000 gives 0.08 and thus 320 x 80, while
  // 100 x 50 stays as it is.
  double scale = std::min(320.0 / longer, 1.0);
  // The cast cuts off decimals, so the short side of a 1000 x 1 image would be 0 (0.32) without
  // the lower limit of 1.
  int w = std::max(1, static_cast<int>(img->width * scale));
  int h = std::max(1, static_cast<int>(img->height * scale));
  auto small = imageio::Resize(*img, w, h);
  if (!small) return small.error();
  img->pixels = {};  // the full-size pixels are not needed any more
  // JPEG has no transparency, so the image is blended over white before it is encoded.
  auto jpeg = imageio::EncodeJPEG(imageio::Flatten(*small, imageio::Rgb{255, 255, 255}), 85);
  if (!jpeg) return jpeg.error();
  // The folder is made only once there is a thumbnail to put in it.
  if (auto st = base::MkdirAll(path.parent_path()); !st) return st;
  return base::WriteFileAtomic(path, *jpeg, kFileMode);
}

std::vector<Source> saveThumbs(const fs::path& folder, const fs::path& stem, const std::vector<Source>& sources) {
  std::vector<Source> out = sources;
  const std::string base = stem.filename().string();
  for (size_t i = 0; i < out.size(); i++) {
    Source& s = out[i];
    std::string name = fmt::format("{}_{}.jpg", base, i + 1);
    if (auto st = writeThumb(folder / "sources" / name, s.Data); !st) {
      base::LogWarn("source preview not saved", {{"err", st.error().message()}});
      continue;
    }
    s.thumb = "sources/" + name;
    // Name must be a bare file name: "sub/photo.png" differs from its own last part and gets no
    // link, even if the file exists.
    if (!s.Name.empty() && fs::path(s.Name).filename() == s.Name && base::Exists(folder / s.Name)) s.full = s.Name;
  }
  return out;
}

Saved Save(const fs::path& folder, std::string_view png, std::string_view lang, const GenerationRecord& rec) {
  auto stem = freeStem(folder, rec);
  if (!stem) return {{}, stem.error()};
  const fs::path pngPath = withSuffix(*stem, ".png");
  // The thumbnail paths go into a copy; the caller's record stays unchanged.
  GenerationRecord withThumbs = rec;
  withThumbs.SourceImages = saveThumbs(folder, *stem, rec.SourceImages);
  if (auto st = base::WriteFileAtomic(pngPath, png, kFileMode); !st) {
    releaseStem(*stem);
    return {{}, st.error()};
  }
  std::string md = Markdown(pngPath.filename().string(), lang, withThumbs);
  // The record comes last, when the files it links to exist, and replaces the empty one that holds
  // the stem. If this fails, the image stays and its path is returned with the error.
  if (auto st = base::WriteFileAtomic(withSuffix(*stem, ".md"), md, kFileMode); !st) {
    releaseStem(*stem);
    return {pngPath, st.error()};
  }
  return {pngPath, base::Ok()};
}

Saved SaveText(const fs::path& folder, std::string_view lang, const GenerationRecord& rec) {
  auto stem = freeStem(folder, rec);
  if (!stem) return {{}, stem.error()};
  const fs::path mdPath = withSuffix(*stem, ".md");
  auto st = base::WriteFileAtomic(mdPath, Markdown("", lang, rec), kFileMode);
  if (!st) releaseStem(*stem);
  return {mdPath, st};
}

}  // namespace imagerecord
