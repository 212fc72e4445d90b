// The record text.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/strings.h"
#include "imagerecord/internal.h"

namespace imagerecord {
namespace {

// The fixed wording of a record in one language. kGerman and kEnglish both fill it by field name,
// so a new field needs a value in both: one left out compiles as a null pointer and is met only
// when Markdown formats it.
struct labelSet {
  const char* prompt;
  const char* details;
  const char* model;
  const char* size;
  const char* steps;
  const char* seed;
  const char* elapsed;
  const char* usage;
  const char* created;
  const char* profile;
  const char* version;
  const char* modelDefault;
  const char* negative;
  const char* source;
  const char* sources;
  const char* repeat;
  const char* repeatEdit;
  const char* length;
  const char* repeatVideo;
};

constexpr labelSet kGerman = {
    .prompt = "Prompt",
    .details = "Angaben",
    .model = "Modell",
    .size = "Größe",
    .steps = "Schritte",
    .seed = "Seed",
    .elapsed = "Rechenzeit",
    .usage = "Auslastung (Höchstwerte)",
    .created = "Erstellt",
    .profile = "Hardware-Profil",
    .version = "VELK SD",
    .modelDefault = "Vorgabe des Modells",
    .negative = "Negativer Prompt",
    .source = "Angefordert von",
    .sources = "Vorlage(n)",
    .repeat = "Gleicher Prompt, gleiches Modell, gleiche Größe und gleicher Seed ergeben wieder dieses Bild.",
    .repeatEdit =
        "Gleiche Vorlage, gleiche Anweisung, gleiches Modell, gleiche Größe und gleicher Seed ergeben "
        "wieder dieses Bild.",
    .length = "Länge",
    .repeatVideo =
        "Gleiches Startbild, gleicher Prompt, gleiches Modell, gleiche Größe, Länge und gleicher Seed "
        "ergeben wieder dieses Video.",
};

constexpr labelSet kEnglish = {
    .prompt = "Prompt",
    .details = "Details",
    .model = "Model",
    .size = "Size",
    .steps = "Steps",
    .seed = "Seed",
    .elapsed = "Compute time",
    .usage = "Peak usage",
    .created = "Created",
    .profile = "Hardware profile",
    .version = "VELK SD",
    .modelDefault = "model default",
    .negative = "Negative prompt",
    .source = "Requested by",
    .sources = "Source image(s)",
    .repeat = "The same prompt, model, size and seed produce this image again.",
    .repeatEdit = "The same source image, instruction, model, size and seed produce this image again.",
    .length = "Length",
    .repeatVideo = "The same start image, prompt, model, size, length and seed produce this video again.",
};

// Only the exact text "en" gives English; "EN", "fr" and "" all give German. decimal makes the
// same comparison, so words and decimal sign change together.
const labelSet& labelsFor(std::string_view lang) {
  return lang == "en" ? kEnglish : kGerman;
}

// title is the prompt's first line, cut to 80 characters.
std::string title(std::string_view prompt) {
  // The first trim drops leading blank lines, so that the first line has text; the second drops
  // what is left at that line's end, such as the "\r" of "first\r\nsecond".
  std::string_view p = base::TrimSpace(prompt);
  p = base::TrimSpace(p.substr(0, p.find('\n')));
  if (p.empty()) return "VELK SD";
  size_t runes = 0;
  for (size_t i = 0; i < p.size(); i++) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "ä" with its
    // two bytes counts once.
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
    // The cut falls where the 81st character starts, so it never splits a character, and a line of
    // exactly 80 is returned whole without the ellipsis.
    if (++runes > 80) return std::string(p.substr(0, i)) + " …";
  }
  return std::string(p);
}

// decimal writes one decimal place, with a comma unless the record is English.
std::string decimal(std::string_view lang, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (lang != "en") std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// pathSegment escapes a file name for use as one URL path segment.
std::string pathSegment(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Without the unsigned type a byte above 0x7F could be negative and format with a minus sign;
    // as it is, "ä" becomes "%C3%A4".
    auto c = static_cast<unsigned char>(ch);
    // "/", space and round brackets are not kept: a slash would start a new segment, and a space
    // or bracket could end the Markdown link target early.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// cell keeps a table row intact whatever a value holds: "|" would open a new
// column and a line break would end the table.
std::string cell(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '|') {
      out += "\\|";
    } else if (v[i] == '\r' || v[i] == '\n') {
      // "\r\n" is one line break, so its second byte is skipped and it gives a single "<br>"; a
      // lone "\r" or "\n" gives one as well.
      if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') i++;
      out += "<br>";
    } else {
      out += v[i];
    }
  }
  return out;
}

// fence gives a code fence longer than any run of backticks in the text, so
// the text cannot close it early.
std::string fence(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // Three backticks are the least a fence needs. A text with runs of 3 and 4 gets a fence of 5.
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// Unnamed sources are left out as soon as one has a name. When none has, the value is their count,
// e.g. "2"; without sources it is empty and Markdown drops the row.
std::string sourceNames(const std::vector<Source>& sources) {
  std::vector<std::string> names;
  for (const Source& s : sources) {
    if (!s.Name.empty()) names.push_back(s.Name);
  }
  if (names.empty() && !sources.empty()) return std::to_string(sources.size());
  return base::Join(names, ", ");
}

// Sources without a thumbnail are skipped but still counted, so the numbers match those in the
// thumbnail file names: with the second one missing, the links read 1 and 3. Without a single link
// the heading is left out too.
void writeSources(std::string& out, const std::vector<Source>& sources, const char* heading) {
  std::vector<std::string> links;
  for (size_t i = 0; i < sources.size(); i++) {
    const Source& s = sources[i];
    if (s.thumb.empty()) continue;
    std::string link = fmt::format("![{} {}]({})", heading, i + 1, s.thumb);
    // The preview becomes the text of a link to the full image. full is a caller's file name and
    // needs escaping; thumb is built by saveThumbs from the portable characters of baseName.
    if (!s.full.empty()) link = fmt::format("[{}]({})", link, pathSegment(s.full));
    links.push_back(std::move(link));
  }
  if (links.empty()) return;
  out += fmt::format("## {}\n\n{}\n\n", heading, base::Join(links, " "));
}

// Adds the stored offset to the UTC time and splits it with gmtime_r, so the zone of the running
// process plays no part: 08:30:05 UTC with an offset of 1h gives 09:30:05.
std::tm civil(const LocalTime& t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.when.time_since_epoch()) + t.utcOffset;
  time_t tt = static_cast<time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// The result must fit in 64 bytes with its terminator, as strftime leaves the buffer undefined
// otherwise; the longest layout in use gives 19 characters.
std::string formatTime(const LocalTime& t, const char* layout) {
  std::tm tm = civil(t);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

}  // namespace

// The time has whole seconds only, so results of one model and seed within the same second share
// this name; freeStem tells them apart by counting up.
std::string baseName(const GenerationRecord& rec) {
  // Runs of anything but ASCII letters, digits, ".", "_" and "-" become one
  // "-", so a model id like flux/dev:q8 makes a portable file name.
  std::string model;
  bool inRun = false;
  for (char c : rec.UsedModel) {
    bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (safe) {
      model += c;
      inRun = false;
    } else if (!inRun) {
      model += '-';
      inRun = true;
    }
  }
  // Only an empty model gets here; one made up of replaced characters, such as "://", has already
  // become "-".
  if (model.empty()) model = "bild";
  return fmt::format("{}_{}_{}", formatTime(rec.CreatedTime, "%Y-%m-%d_%H%M%S"), model, rec.UsedSeed);
}

// Appends the sections to one string from top to bottom. The preview section depends on thumb and
// full, which saveThumbs must have set in rec before. imageName is written unescaped, as text and
// as link target, which suits names built by baseName.
std::string Markdown(std::string_view imageName, std::string_view lang, const GenerationRecord& rec) {
  const labelSet& L = labelsFor(lang);
  std::string out = fmt::format("# {}\n\n", title(rec.PromptText));
  if (rec.FrameCount > 0) {
    out += fmt::format("[▶ {}]({})\n\n", imageName, imageName);
  } else if (!imageName.empty()) {
    out += fmt::format("![{}]({})\n\n", imageName, imageName);
  }

  out += fmt::format("## {}\n\n", L.prompt);
  // Each line gets its own "> ", so a prompt line such as "# x" or "```" stays inside the quote.
  for (const std::string& line : base::Split(base::TrimSpace(rec.PromptText), "\n")) {
    std::string_view l = line;
    while (!l.empty() && l.back() == '\r')
      l.remove_suffix(1);
    out += fmt::format("> {}\n", l);
  }
  out += "\n";

  writeSources(out, rec.SourceImages, L.sources);

  if (!rec.NegativeText.empty()) {
    std::string neg(base::TrimSpace(rec.NegativeText));
    // Line breaks become spaces because only one "> " is written: " unscharf\nText " gives ">
    // unscharf Text".
    std::replace(neg.begin(), neg.end(), '\n', ' ');
    out += fmt::format("## {}\n\n> {}\n\n", L.negative, neg);
  }

  if (!rec.LayoutJSON.empty()) {
    std::string_view layout = base::TrimSpace(rec.LayoutJSON);
    std::string f = fence(layout);
    out += fmt::format("## Layout\n\n{}json\n{}\n{}\n\n", f, layout, f);
  }

  out += fmt::format("| {} | |\n|---|---|\n", L.details);
  // row escapes nothing, so free text has to go through cell first; numbers and formatted times
  // cannot hold a "|" or a line break.
  auto row = [&out](std::string_view label, std::string_view value) {
    out += fmt::format("| {} | {} |\n", label, value);
  };
  if (!rec.UsedModel.empty()) row(L.model, cell(rec.UsedModel));
  if (std::string names = sourceNames(rec.SourceImages); !names.empty()) row(L.sources, cell(names));
  row(L.size, fmt::format("{} × {}", rec.PixelWidth, rec.PixelHeight));
  // The check of the rate also guards the division below. 33 frames at 16 per second are 2.0625,
  // shown as "2,1 s".
  if (rec.FrameCount > 0 && rec.FrameRate > 0) {
    row(L.length, fmt::format("{} s ({} × 1/{} s)",
                              decimal(lang, static_cast<double>(rec.FrameCount) / static_cast<double>(rec.FrameRate)),
                              rec.FrameCount, rec.FrameRate));
  }
  row(L.steps, rec.StepCount > 0 ? std::to_string(rec.StepCount) : std::string(L.modelDefault));
  row(L.seed, std::to_string(rec.UsedSeed));
  row(L.elapsed, decimal(lang, std::chrono::duration<double>(rec.ComputeTime).count()) + " s");
  if (!rec.PeakUsage.empty()) row(L.usage, cell(rec.PeakUsage));
  row(L.created, formatTime(rec.CreatedTime, "%Y-%m-%d %H:%M:%S"));
  if (!rec.RequestedBy.empty()) row(L.source, cell(rec.RequestedBy));
  if (!rec.UsedProfile.empty()) row(L.profile, cell(rec.UsedProfile));
  if (!rec.AppVersion.empty()) row(L.version, cell(rec.AppVersion));

  // The video test comes first because a video made from a start image has sources too and would
  // otherwise get the sentence about editing an image.
  const char* repeat = rec.FrameCount > 0 ? L.repeatVideo : !rec.SourceImages.empty() ? L.repeatEdit : L.repeat;
  out += fmt::format("\n{}\n", repeat);
  return out;
}

}  // namespace imagerecord
