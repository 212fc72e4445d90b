// Finding an ffmpeg that the engine can use to give videos sound.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace config {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kFFmpegProbeLimit{10000};

// FindFFmpeg gives the absolute path of the first usable ffmpeg among
// SD_FFMPEG_PATH, the per-user ffmpeg folder, the running program's folder and
// PATH, or the empty text. A path once found usable is not probed again in
// this process.
std::string FindFFmpeg(std::chrono::milliseconds probeLimit = kFFmpegProbeLimit);

// FFmpegDir: the folder ffmpeg of the per-user folder, where a user places an
// ffmpeg build.
fs::path FFmpegDir();

// Internal, exposed for tests.

// ffmpegIn lists the candidates folder/name, folder/bin/name, then
// folder/*/bin/name and folder/*/*/bin/name in name order.
std::vector<fs::path> ffmpegIn(const fs::path& folder, const std::string& name);
// ffmpegUsable: the program runs "-hide_banner -encoders" with exit status 0
// and lists both libopus and libvpx-vp9.
bool ffmpegUsable(const fs::path& path, std::chrono::milliseconds probeLimit = kFFmpegProbeLimit);

}  // namespace config
