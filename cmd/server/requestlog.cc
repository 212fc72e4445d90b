/*
 * Formats and appends the lines of the request log, and files copies of answered image requests.
 * An entry becomes one line in formatRequestEntry, and write appends it under mu_, moving an
 * overgrown file away first. writeRefused stands in front of write: it lets a limited number of
 * lines per peer host through and counts the rest, which flushRefusalsLocked later writes as a
 * summary. It calls write while holding refusedMu_, so the lock order is refusedMu_ before mu_,
 * and write must not reach for refusedMu_. RequestArchive is independent of the log and shares
 * only the helpers that name the client.
 */
#include "requestlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "http/server.h"
#include "version/version.h"

namespace server {

namespace {

constexpr std::string_view kHeader =
    "# VELK SD -- Bildanfragen / image requests\n"
    "# Zeit / time | Client | Groesse / size | Schritte / steps | Seed | Sekunden / seconds | Ergebnis / result | "
    "Prompt\n";

std::string localStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's struct; localtime would share one static buffer between threads
  // that format entries at once.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::string in = base::SanitizeUTF8(text);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for c < 0x20 and
    // turn non-ASCII text into blanks.
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      out += ' ';
      i++;
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9f) {
      out += ' ';  // C1 controls, NEL among them
      // Skips the second byte of the pair; copied alone it would be invalid UTF-8.
      i++;
    } else if (c == 0xe2 && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += ' ';  // line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Trimmed last, so that blanks made from control characters at either end go too.
  return std::string(base::TrimSpace(out));
}

bool isLoopbackHost(std::string_view host) {
  return http::IsLoopbackIP(host);
}

std::string peerAddress(const http::ServerRequest& req) {
  return req.RemoteAddr();
}

std::string clientName(const std::string& peer) {
  std::string host, port;
  if (!http::SplitHostPort(peer, host, port)) host = peer;
  if (isLoopbackHost(host)) return "lokal";
  return host;
}

std::string formatRequestEntry(const RequestEntry& e) {
  std::string steps = e.Steps > 0 ? std::to_string(e.Steps) : "-";
  double secs = std::chrono::duration<double>(e.Duration).count();
  // The prompt comes last, so a " | " inside it can't shift another field. A duration of 2480 ms
  // prints as 2.5.
  return fmt::format("{} | {} | {}x{} | {} | {} | {:.1f} | {} | {}\n", localStamp(e.At), clientName(e.Remote), e.Width,
                     e.Height, steps, e.Seed, secs, oneLine(e.Result), oneLine(e.Prompt));
}

std::filesystem::path rotatedLogPath(const std::filesystem::path& path) {
  std::string p = path.string();
  if (base::EndsWith(p, ".log")) return p.substr(0, p.size() - 4) + ".1.log";
  return p + ".1.log";
}

void RequestLog::write(const RequestEntry& e) {
  if (path_.empty()) return;
  std::string line = formatRequestEntry(e);
  base::MutexLock lock(&mu_);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  auto size = std::filesystem::file_size(path_, ec);
  // For a missing file file_size returns the largest uintmax_t, so ec has to be checked before the
  // size is compared. The rename replaces an earlier rotated file, which leaves one old file at
  // most.
  if (!ec && size > kRequestLogMaxBytes) std::filesystem::rename(path_, rotatedLogPath(path_), ec);
  // Opened anew for each entry, so after a rename the line goes to a new file at path_.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // Size 0 means the file was just created or has been emptied; either way it needs the header.
  if (fstat(fd, &st) == 0 && st.st_size == 0) line = std::string(kHeader) + line;
  base::WriteAll(fd, line);
  ::close(fd);
}

RequestLog::~RequestLog() {
  base::MutexLock lock(&refusedMu_);
  flushRefusalsLocked(now_(), true);
}

void RequestLog::writeRefused(const RequestEntry& e) {
  if (path_.empty()) return;
  std::string host, port;
  if (!http::SplitHostPort(e.Remote, host, port)) host = e.Remote;
  base::MutexLock lock(&refusedMu_);
  Clock::time_point now = now_();
  // Must come before the lookup: it may erase this peer's entry, and an expired minute has to be
  // closed before the new request is counted.
  flushRefusalsLocked(now, false);
  // Keyed by host without port, since a peer's connections come from changing ports.
  auto [it, fresh] = refused_.try_emplace(host);
  refusals& r = it->second;
  if (fresh) r.since = now;
  if (r.lines < kRefusedLinesPerMinute) {
    r.lines++;
    RequestEntry line = e;
    line.Prompt = base::Shorten(e.Prompt, kRefusedPromptBytes);
    write(line);
    return;
  }
  r.counted++;
  r.last = e;
}

// No timer calls this. The summary of a finished minute waits for the next refusal from any peer,
// or for the destructor, which passes all to write out unfinished minutes too.
void RequestLog::flushRefusalsLocked(Clock::time_point now, bool all) {
  for (auto it = refused_.begin(); it != refused_.end();) {
    refusals& r = it->second;
    if (!all && now - r.since < std::chrono::minutes(1)) {
      ++it;
      continue;
    }
    if (r.counted > 0) {
      RequestEntry sum = r.last;
      sum.At = std::chrono::system_clock::now();
      sum.Result =
          fmt::format("abgewiesen: {} weitere abgewiesene Anfragen in einer Minute, nicht einzeln vermerkt", r.counted);
      sum.Prompt.clear();
      write(sum);
    }
    // The entry is kept with lines still at the limit, so a peer with 150 counted refusals gets no
    // single lines in the next minute, only a summary. With fewer than 100 counted it is erased
    // and starts over with 100 lines. Erasing also keeps the map from holding peers that went
    // quiet.
    if (!all && r.counted >= kRefusedLinesPerMinute) {
      // Still flooding: the next minute is counted from its start.
      r.since = now;
      r.counted = 0;
      ++it;
      continue;
    }
    it = refused_.erase(it);
  }
}

RequestArchive::RequestArchive(std::filesystem::path outputDir, std::string profileID, SettingsReader reader)
    : dir_(outputDir / "api"), profileID_(std::move(profileID)), reader_(std::move(reader)) {
  if (!reader_) reader_ = [] { return config::LoadSettings("config/settings.json"); };
}

std::vector<std::string> RequestArchive::save(const http::ServerRequest& req, const std::vector<std::string>& pngs,
                                              imagerecord::GenerationRecord rec) {
  // Sized first, so that each early return still gives one empty path per image.
  std::vector<std::string> paths(pngs.size());
  if (req.Header.Get("X-VELKSD-Client") == "gui") return paths;
  auto settings = reader_();
  if (!settings) {
    base::Logf("request archive: {}", settings.error().message());
    return paths;
  }
  const std::string& mode = settings->SaveRequests;
  if (mode != "prompt" && mode != "image") return paths;

  rec.UsedProfile = profileID_;
  rec.AppVersion = version::Version;
  rec.CreatedTime = imagerecord::LocalTime::Now();
  rec.RequestedBy = clientName(peerAddress(req));
  // Kept apart because the loop overwrites rec.UsedSeed. Adding i to the record's own seed would
  // give 100, 101, 103 instead of 100, 101, 102.
  long long seed = rec.UsedSeed;
  for (size_t i = 0; i < pngs.size(); i++) {
    // Wraps like the answer's seeds instead of overflowing near the maximum.
    rec.UsedSeed = static_cast<long long>(static_cast<unsigned long long>(seed) + i);
    imagerecord::Saved saved = mode == "prompt" ? imagerecord::SaveText(dir_, settings->RecordLang, rec)
                                                : imagerecord::Save(dir_, pngs[i], settings->RecordLang, rec);
    // A failed save is logged and the loop goes on with the next image.
    if (!saved.ok()) base::Logf("request archive: not saved: {}", saved.status.error().message());
    // A record that failed after its image was written still leaves the image.
    if (mode == "image" && !saved.path.empty()) paths[i] = saved.path.string();
  }
  return paths;
}

}  // namespace server
