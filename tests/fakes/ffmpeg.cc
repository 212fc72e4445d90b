// Stand-in for ffmpeg: answers the encoder probe in ffmpeg's own list
// format, with the two encoders the engine needs for sound present or not.
// Knobs FAKE_FFMPEG_* in README.md.
#include <map>
#include <string>

#include "base/strings.h"
#include "fake_common.h"

namespace {

// Answers a command line as ffmpeg would when asked for its version or its encoder list, and
// refuses other options. main handles the scripted failure first, then reads the flags, and only
// after that picks an answer, so their order does not matter and the version wins over the list.
// The list is the fixed head, the common lines and one line for each wanted name, taken from
// kKnown or made up on the spot.
const char* kEncodersHead =
    "Encoders:\n"
    " V..... = Video\n"
    " A..... = Audio\n"
    " S..... = Subtitle\n"
    " .F.... = Frame-level multithreading\n"
    " ..S... = Slice-level multithreading\n"
    " ...X.. = Codec is experimental\n"
    " ....B. = Supports draw_horiz_band\n"
    " .....D = Supports direct rendering method 1\n"
    " ------\n";

// Lines every build lists; none of them names the two probed encoders.
const char* kCommon =
    " V....D apng                 APNG (Animated Portable Network Graphics) image\n"
    " V....D libvpx               libvpx VP8 (codec vp8)\n"
    " V....D png                  PNG (Portable Network Graphics) image\n"
    " A....D aac                  AAC (Advanced Audio Coding)\n"
    " A....D flac                 FLAC (Free Lossless Audio Codec)\n"
    " A..X.D opus                 Opus\n"
    " A....D pcm_s16le            PCM signed 16-bit little-endian\n";

const std::map<std::string, std::string> kKnown = {
    {"libopus", " A....D libopus              libopus Opus (codec opus)\n"},
    {"libvpx-vp9", " V....D libvpx-vp9           libvpx VP9 (codec vp9)\n"},
};

}  // namespace

int main(int argc, char** argv) {
  fake::CountRun("FAKE_FFMPEG_COUNT_FILE", argc, argv);
  if (fake::Env("FAKE_FFMPEG_FAIL")) {
    fake::Err("ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file\n");
    return static_cast<int>(fake::EnvInt("FAKE_FFMPEG_FAIL", 1));
  }
  bool banner = true, encoders = false, version = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-hide_banner") {
      banner = false;
    } else if (a == "-encoders") {
      encoders = true;
    } else if (a == "-version") {
      version = true;
    } else {
      fake::Err("Unrecognized option '" + a.substr(base::StartsWith(a, "-") ? 1 : 0) +
                "'.\nError splitting the argument list: Option not found\n");
      return 1;
    }
  }
  const char* versionLine = "ffmpeg version 5.1.9-fake Copyright (c) 2000-2026 the FFmpeg developers\n";
  if (version) {
    fake::Out(versionLine);
    return 0;
  }
  if (banner) fake::Err(versionLine);
  if (!encoders) {
    fake::Err(
        "Hyper fast Audio and Video encoder\nusage: ffmpeg [options] [[infile options] -i infile]... "
        "{[outfile options] outfile}...\n");
    return 1;
  }
  std::string list = kEncodersHead;
  list += kCommon;
  // With the variable unset both probed encoders are listed. A value such as "," holds nothing but
  // empty names, which the loop skips, so the list then names neither of them.
  std::string wanted = fake::Env("FAKE_FFMPEG_ENCODERS").value_or("libopus,libvpx-vp9");
  for (auto& name : base::Split(wanted, ",")) {
    std::string n(base::TrimSpace(name));
    if (n.empty()) continue;
    auto it = kKnown.find(n);
    // A name outside kKnown is listed as a video encoder. The name column is 21 characters wide,
    // as in the fixed lines: a name of 10 characters gets 11 spaces, and one of 21 or more still
    // gets a single space so the columns stay apart.
    list += it != kKnown.end() ? it->second
                               : " V..... " + n + std::string(n.size() < 21 ? 21 - n.size() : 1, ' ') + n + "\n";
  }
  fake::Out(list);
  return 0;
}
