/*
 * Gives the fake programs what they share: the engine's command line, log lines, model loading
 * messages, progress bars and small PNG images, all without real model work. Environment
 * variables, read when they are needed, steer it. ParseArgs comes first and ends the process
 * itself on help, a version request or a bad argument; LoadModel takes its result and also exits
 * on a bad file. RunGeneration then prints the phases of a job and calls back once per image with
 * the aligned size. Starts and requests are appended to a record file as one JSON line each.
 */
#include "fake_common.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace fake {
namespace fs = std::filesystem;

// Writes to descriptor 1 without stdio, so no text is left in a buffer when the process is killed
// or aborts.
void Out(std::string_view text) {
  base::WriteAll(1, text);
}
void Err(std::string_view text) {
  base::WriteAll(2, text);
}

// Errors go to standard error, every other level to standard output. Level "INFO" in "main.cpp" at
// 92 gives "[INFO ] main.cpp:92   - " and then the message.
void Log(std::string_view level, std::string_view file, int line, std::string_view message) {
  // Only the prefix is bounded: snprintf cuts it to 95 characters, while the message is appended
  // to a string and may have any length.
  char head[96];
  // A string_view need not end in a null byte, so each one is passed with its length as the
  // precision.
  std::snprintf(head, sizeof head, "[%-5.*s] %.*s:%-4d - ", static_cast<int>(level.size()), level.data(),
                static_cast<int>(file.size()), file.data(), line);
  std::string text = head;
  text.append(message);
  text += '\n';
  if (level == "ERROR") {
    Err(text);
  } else {
    Out(text);
  }
}

// Keeps an unset variable (nullopt) apart from one that is set but empty.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Gives def both when the variable is unset and when it holds no number; blanks around the number
// are allowed.
long long EnvInt(const char* name, long long def) {
  auto v = Env(name);
  long long n = 0;
  if (!v || !base::ParseInt64(base::TrimSpace(*v), n)) return def;
  return n;
}

// Exactly "1" switches a knob on; "true" or "yes" leaves it off.
bool EnvOn(const char* name) {
  return Env(name).value_or("") == "1";
}

void SleepMs(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- record file -------------------------------------------------------------

void AppendLine(const std::string& path, const std::string& line) {
  // O_APPEND puts each write at the end the file has at that moment, so processes sharing it do
  // not overwrite each other. A file that cannot be opened is passed over silently: recording must
  // not change what the fake does.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write keeps the line whole even when several processes share the file.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// The words are joined with blanks, so an argument that contains a blank looks like two in the
// file.
void CountRun(const char* knob, int argc, char** argv) {
  auto path = Env(knob);
  if (!path || path->empty()) return;
  std::vector<std::string> words(argv, argv + argc);
  AppendLine(*path, base::Join(words, " ") + "\n");
}

namespace {

void appendRecord(const base::Json& event) {
  auto path = Env("FAKE_SD_RECORD");
  if (path && !path->empty()) AppendLine(*path, base::WriteJSON(event) + "\n");
}

}  // namespace

void RecordStart(int argc, char** argv) {
  base::Json ev = base::Json::object();
  ev["event"] = "start";
  ev["pid"] = static_cast<long long>(::getpid());
  base::Json av = base::Json::array();
  // Arguments and environment values are raw bytes, while JSON text has to be UTF-8.
  for (int i = 0; i < argc; i++)
    av.push_back(base::SanitizeUTF8(argv[i]));
  ev["argv"] = av;
  // What getenv gives: of several entries with one name the first wins.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace leaves an existing key alone, which is what keeps the first entry of a name.
    env.emplace(std::string(kv.substr(0, eq)), base::SanitizeUTF8(kv.substr(eq + 1)));
  }
  base::Json ej = base::Json::object();
  for (auto& [k, v] : env)
    ej[k] = v;
  ev["env"] = ej;
  appendRecord(ev);
}

void RecordRequest(std::string_view method, std::string_view path, std::string_view contentType,
                   std::string_view body) {
  // Saves hashing the body when nothing is recorded. A variable set to an empty path gets past
  // this check and is stopped in appendRecord.
  if (!Env("FAKE_SD_RECORD")) return;
  std::string hash = base::Sha256Hex(body);
  base::Json ev = base::Json::object();
  ev["event"] = "request";
  ev["pid"] = static_cast<long long>(::getpid());
  ev["method"] = std::string(method);
  ev["path"] = base::SanitizeUTF8(path);
  ev["content_type"] = base::SanitizeUTF8(contentType);
  // A body above 65536 bytes is recorded as its hash, which keeps the line short. body_sha256 and
  // body_len describe the bytes as received, even where cleaning up the UTF-8 changed the text.
  ev["body"] = body.size() > 64 * 1024 ? "sha256:" + hash : base::SanitizeUTF8(body);
  ev["body_sha256"] = hash;
  ev["body_len"] = static_cast<long long>(body.size());
  appendRecord(ev);
}

// ---- command line ----------------------------------------------------------

namespace {

// Int, Int64 and Float differ in the conversion that tests the value. Repeat is text that may be
// given several times, with each value kept. Help and Devices print and exit at once.
enum class Kind { Text, Int, Int64, Float, Bool, Repeat, Help, Devices };

// Flags and values are stored under longName, so callers must ask Args for the long spelling,
// whichever one was typed.
struct FlagDef {
  const char* shortName;  // may be empty
  const char* longName;   // canonical key
  Kind kind;
  bool cliOnly;
};

// The engine's flag table. Aliases point at the same canonical key.
const FlagDef kFlags[] = {
    {"-m", "--model", Kind::Text, false},
    {"", "--diffusion-model", Kind::Text, false},
    {"", "--vae", Kind::Text, false},
    {"", "--taesd", Kind::Text, false},
    {"", "--clip_l", Kind::Text, false},
    {"", "--clip_g", Kind::Text, false},
    {"", "--t5xxl", Kind::Text, false},
    {"", "--llm", Kind::Text, false},
    {"", "--llm_vision", Kind::Text, false},
    {"", "--clip_vision", Kind::Text, false},
    {"", "--high-noise-diffusion-model", Kind::Text, false},
    {"", "--audio-vae", Kind::Text, false},
    {"", "--control-net", Kind::Text, false},
    {"", "--motion-module", Kind::Text, false},
    {"", "--upscale-model", Kind::Text, false},
    {"-l", "--listen-ip", Kind::Text, false},
    {"", "--listen-port", Kind::Int, false},
    {"", "--serve-html-path", Kind::Text, false},
    {"", "--offload-to-cpu", Kind::Bool, false},
    {"", "--vae-tiling", Kind::Bool, false},
    {"", "--eager-load", Kind::Bool, false},
    {"", "--mmap", Kind::Bool, false},
    {"", "--max-vram", Kind::Float, false},
    {"", "--backend", Kind::Text, false},
    {"", "--params-backend", Kind::Text, false},
    {"", "--auto-fit", Kind::Bool, false},
    {"", "--stream-layers", Kind::Bool, false},
    {"", "--vae-on-cpu", Kind::Bool, false},
    {"", "--clip-on-cpu", Kind::Bool, false},
    {"", "--control-net-cpu", Kind::Bool, false},
    {"-t", "--threads", Kind::Int, false},
    {"", "--fa", Kind::Bool, false},
    {"", "--diffusion-fa", Kind::Bool, false},
    {"", "--diffusion-conv-direct", Kind::Bool, false},
    {"", "--vae-conv-direct", Kind::Bool, false},
    {"", "--type", Kind::Text, false},
    {"", "--rng", Kind::Text, false},
    {"-p", "--prompt", Kind::Text, false},
    {"-n", "--negative-prompt", Kind::Text, false},
    {"-W", "--width", Kind::Int, false},
    {"-H", "--height", Kind::Int, false},
    {"", "--steps", Kind::Int, false},
    {"", "--cfg-scale", Kind::Float, false},
    {"", "--sampling-method", Kind::Text, false},
    {"", "--scheduler", Kind::Text, false},
    {"", "--flow-shift", Kind::Float, false},
    {"-s", "--seed", Kind::Int64, false},
    {"-b", "--batch-count", Kind::Int, false},
    {"", "--strength", Kind::Float, false},
    {"", "--disable-image-metadata", Kind::Bool, false},
    {"-i", "--init-img", Kind::Text, false},
    {"-r", "--ref-image", Kind::Repeat, false},
    {"", "--lora-model-dir", Kind::Text, false},
    {"", "--embd-dir", Kind::Text, false},
    {"", "--hires-upscalers-dir", Kind::Text, false},
    {"-v", "--verbose", Kind::Bool, false},
    {"", "--color", Kind::Bool, false},
    {"-h", "--help", Kind::Help, false},
    {"", "--list-devices", Kind::Devices, false},
    {"-M", "--mode", Kind::Text, true},
    {"-o", "--output", Kind::Text, true},
    {"", "--preview", Kind::Text, true},
    {"", "--preview-path", Kind::Text, true},
    {"", "--preview-interval", Kind::Int, true},
    {"", "--preview-noisy", Kind::Bool, true},
    {"", "--taesd-preview-only", Kind::Bool, true},
};

// The right side must be a long name from kFlags: "--qwen2vl x" is then stored as "--llm" with the
// value x.
const std::map<std::string, std::string> kAliases = {
    {"--tae", "--taesd"},
    {"--qwen2vl", "--llm"},
    {"--qwen2vl_vision", "--llm_vision"},
};

const FlagDef* findFlag(const std::string& arg, Program prog) {
  std::string name = arg;
  if (auto a = kAliases.find(arg); a != kAliases.end()) name = a->second;
  for (const auto& f : kFlags) {
    // For the server a flag of the CLI is as unknown as a misspelt one, and usage leaves it out in
    // the same way.
    if (f.cliOnly && prog != Program::Cli) continue;
    // The check for an empty short name matters: without it an empty argument would match the
    // first flag that has none.
    if (name == f.longName || (f.shortName[0] != '\0' && name == f.shortName)) return &f;
  }
  return nullptr;
}

std::string usage(Program prog) {
  std::string u(kVersionLine);
  u += "\nusage: ";
  u += prog == Program::Cli ? "sd-cli" : "sd-server";
  u += " [options]\n\nOptions:\n";
  for (const auto& f : kFlags) {
    if (f.cliOnly && prog != Program::Cli) continue;
    std::string names = f.shortName[0] != '\0' ? std::string(f.shortName) + ", " + f.longName : f.longName;
    u += "  " + names + "\n";
  }
  return u;
}

// The message goes to standard error but the usage to standard output. As this never returns,
// ParseArgs may use the flag pointer right after its null check.
[[noreturn]] void argError(const std::string& message, Program prog) {
  Error("common.cpp", 325, "error: " + message);
  Out(usage(prog));
  std::exit(1);
}

// ParseArgs spells out the same names in its error message, so a new mode has to be added in both
// places.
const std::set<std::string> kModes = {"img_gen", "adetailer", "vid_gen", "upscale", "convert", "metadata"};

}  // namespace

std::string Args::Get(const std::string& key, const std::string& def) const {
  auto it = values.find(key);
  return it == values.end() ? def : it->second;
}

// Meant for number flags: ParseArgs has already converted their values once, so stoll finds a
// number. For a text flag it may throw.
long long Args::Int(const std::string& key, long long def) const {
  auto it = values.find(key);
  return it == values.end() ? def : std::stoll(it->second);
}

double Args::Float(const std::string& key, double def) const {
  auto it = values.find(key);
  return it == values.end() ? def : std::stod(it->second);
}

// Prints one line per entry, with entries separated by semicolons. The default applies only when
// the variable is unset; set but empty, it lists no device at all.
void PrintDevices() {
  std::string list = Env("FAKE_SD_DEVICES").value_or("CPU\tFake CPU");
  for (auto& entry : base::Split(list, ";")) {
    std::string line;
    // A shell user may write the tab as the two characters \t.
    for (size_t i = 0; i < entry.size(); i++) {
      if (entry[i] == '\\' && i + 1 < entry.size() && entry[i + 1] == 't') {
        line += '\t';
        i++;
      } else {
        line += entry[i];
      }
    }
    // Skips empty entries, so a semicolon at the end adds no blank line.
    if (!line.empty()) Out(line + "\n");
  }
}

// Reads from left to right and exits at the first argument that decides: "--help" before an
// unknown flag prints the usage with status 0, after it the unknown flag wins with status 1. When
// a flag with a value is repeated, the last value stays.
Args ParseArgs(int argc, char** argv, Program prog) {
  Args out;
  // Works only as the first argument. Further on it is looked up like any other, and the flag
  // table does not hold it.
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    Out(std::string(kVersionLine) + "\n");
    std::exit(0);
  }
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    const FlagDef* f = findFlag(arg, prog);
    if (f == nullptr) argError("unknown argument: " + arg, prog);
    switch (f->kind) {
      case Kind::Help:
        Out(usage(prog));
        std::exit(0);
      case Kind::Devices:
        PrintDevices();
        std::exit(0);
      case Kind::Bool:
        out.flags[f->longName] = true;
        // This continues the for loop, not the switch, so no value is read for the flag.
        continue;
      default:
        break;
    }
    if (i + 1 >= argc) argError("invalid parameter for argument: " + arg, prog);
    // Takes the next word whatever it looks like: "--model --steps" stores "--steps" as the model
    // path.
    std::string value = argv[++i];
    // The engine converts numbers with the standard library and lets the
    // exception escape: a word where a number belongs aborts (status 134).
    switch (f->kind) {
      // The conversions are made only for their exceptions; the text itself is stored. A leading
      // number is enough, so "12abc" passes, while a value too large for the type throws.
      case Kind::Int:
        (void)std::stoi(value);
        break;
      case Kind::Int64:
        (void)std::stoll(value);
        break;
      case Kind::Float:
        (void)std::stof(value);
        break;
      default:
        break;
    }
    // refImages keeps all images in the order given; values holds just the last one.
    if (f->kind == Kind::Repeat) out.refImages.push_back(value);
    out.values[f->longName] = value;
  }
  if (prog == Program::Cli && out.Has("--mode") && kModes.count(out.Get("--mode")) == 0) {
    argError("invalid mode '" + out.Get("--mode") +
                 "', must be one of [img_gen, vid_gen, upscale, convert, metadata, adetailer]",
             prog);
  }
  // An empty value counts as not given, so an empty --model alone fails here too. LoadModel relies
  // on at least one of the two being set.
  if (out.Get("--model").empty() && out.Get("--diffusion-model").empty()) {
    argError("the following arguments are required: model_path/diffusion_model", prog);
  }
  // Looks only at a count that was given; without --steps the check does not apply.
  if (out.Has("--steps") && out.Int("--steps", 20) <= 0) {
    Error("common.cpp", 1108, "error: the sample_steps must be greater than 0");
    std::exit(1);
  }
  return out;
}

// ---- model -----------------------------------------------------------------

namespace {

// Gives up to 32 bytes from the start of the file, by which the fake tells its kinds of model
// apart. A short file gives fewer bytes and an unreadable one an empty string, so the callers'
// prefix tests just fail.
std::string head(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  char buf[32] = {};
  f.read(buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(f.gcount()));
}

// The overload with an error code does not throw; a path that cannot be examined counts as no
// file, and so does a directory.
bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// loaderFailed tells a file that could not be opened or read from one that opened but fits no
// family; only the first kind gets the loader's line. Both programs exit with status 1, but the
// CLI reports the last line with Info and the server with Error.
[[noreturn]] void loadFailed(const std::string& initPath, const std::string& versionPath, Program prog,
                             bool loaderFailed) {
  if (loaderFailed) Error("stable-diffusion.cpp", 715, "init model loader from file failed: '" + initPath + "'");
  Error("stable-diffusion.cpp", 905, "get sd version from file failed: '" + versionPath + "'");
  if (prog == Program::Cli) {
    Info("main.cpp", 1064, "new_sd_ctx_t failed");
  } else {
    Error("main.cpp", 92, "new_sd_ctx_t failed");
  }
  std::exit(1);
}

// openFile prints the loader's lines for one file and fails the way the
// engine does for a missing file or one of unknown format.
void openFile(const std::string& what, const std::string& path, const std::string& mainPath, Program prog) {
  Info("stable-diffusion.cpp", 292,
       what.empty() ? "loading model from '" + path + "'" : "loading " + what + " from '" + path + "'");
  if (!isFile(path)) {
    Warn("model_loader.cpp", 254, "file " + path + " not found");
    // The second path is that of --model, even when another file is at fault. It is empty when
    // only --diffusion-model was given.
    loadFailed(path, mainPath, prog, true);
  }
  // The first three bytes decide, not the extension: a file that begins with "BAD" is refused
  // whatever its name.
  if (base::StartsWith(head(path), "BAD")) {
    Warn("model_loader.cpp", 252, "unknown format " + path);
    loadFailed(path, mainPath, prog, true);
  }
  Info("model_loader.cpp", 317,
       "load " + path + " using " + (base::EndsWith(path, ".gguf") ? "gguf" : "safetensors") + " format");
}

}  // namespace

// Opens the main files first and then the components in the order of the table. The first bad file
// ends the process, so with several bad ones this order decides which is reported.
Model LoadModel(const Args& args, Program prog) {
  std::string m = args.Get("--model");
  std::string d = args.Get("--diffusion-model");
  if (!m.empty()) openFile("", m, m, prog);
  if (!d.empty()) openFile("diffusion model", d, m, prog);
  const std::pair<const char*, const char*> components[] = {
      {"--vae", "vae"},
      {"--taesd", "tae"},
      {"--clip_l", "clip_l"},
      {"--clip_g", "clip_g"},
      {"--t5xxl", "t5xxl"},
      {"--llm", "llm"},
      {"--llm_vision", "llm vision"},
      {"--clip_vision", "clip_vision"},
      {"--audio-vae", "audio vae"},
      {"--high-noise-diffusion-model", "high noise diffusion model"},
  };
  for (auto& [flag, what] : components) {
    if (!args.Get(flag).empty()) openFile(what, args.Get(flag), m, prog);
  }
  // A single-file checkpoint given as diffusion weights, or diffusion-only
  // weights given as a checkpoint, match no family.
  if (!m.empty() && base::StartsWith(head(m), "FAKE-DIFFUSION")) loadFailed(m, m, prog, false);
  // d cannot be empty here, because ParseArgs has insisted on one of the two paths.
  if (m.empty() && base::StartsWith(head(d), "FAKE-CHECKPOINT")) loadFailed(d, m, prog, false);

  Model model;
  // With both paths given --model wins, so the stem and the video mark come from it and a video
  // mark in the diffusion file has no effect.
  model.path = m.empty() ? d : m;
  model.stem = fs::path(model.path).stem().string();
  model.video = base::StartsWith(head(model.path), "FAKE-VIDEO");
  // Without --model the family is the flow one, which the mode line below repeats. The video mark
  // is checked first and so names the family in either case.
  std::string family = model.video ? "Wan 2.x " : (m.empty() ? "Flux " : "SD 1.x ");
  Info("stable-diffusion.cpp", 401, "Version: " + family);
  Info("stable-diffusion.cpp", 405, "Weight type stat:                  f16: 1130 |    f32: 5    ");
  Info("stable-diffusion.cpp", 618,
       args.Get("--taesd").empty() ? "using VAE for encoding / decoding" : "using TAE for encoding / decoding");
  Info("stable-diffusion.cpp", 690, "total params memory size = 2.00MB (VRAM 0.00MB, RAM 2.00MB)");
  Info("stable-diffusion.cpp", 771, m.empty() ? "running in FLOW mode" : "running in eps-prediction mode");
  return model;
}

// ---- images ----------------------------------------------------------------

int AlignUp(int v, int multiple) {
  // Sizes of 0 or less pass through unchanged, and a multiple of 1 needs no rounding.
  if (multiple < 2 || v <= 0) return v;
  // 600 with a multiple of 64: (600 + 63) / 64 = 10, times 64 is 640. A size already aligned
  // stays: (640 + 63) / 64 is 10 as well.
  return (v + multiple - 1) / multiple * multiple;
}

// A setting below 1 becomes 1, which switches alignment off and keeps AlignUp from dividing by
// zero.
int Multiple() {
  long long m = EnvInt("FAKE_SD_MULTIPLE", 64);
  return m < 1 ? 1 : static_cast<int>(m);
}

void PrintAlign(int w, int h, int aw, int ah, int multiple) {
  if (w == aw && h == ah) return;
  Warn("stable-diffusion.cpp", 4154,
       "align generation request up " + std::to_string(w) + "x" + std::to_string(h) + " to " + std::to_string(aw) +
           "x" + std::to_string(ah) + " (multiple=" + std::to_string(multiple) + ")");
}

namespace {

// libpng hands over the file in pieces; its io pointer is the string that EncodePNG gave to
// png_set_write_fn.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// A string needs no flushing, but with a null function libpng would fall back to its own, which
// expects a FILE.
void pngFlush(png_structp) {}

// pos never passes the size of data, because pngRead checks before it advances.
struct ReadState {
  std::string_view data;
  size_t pos = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  // Compares what is left, which cannot wrap below zero. png_error does not return: it jumps to
  // the setjmp in DecodePNG, so nothing is copied from a short input.
  if (st->data.size() - st->pos < n) png_error(png, "truncated");
  std::memcpy(out, st->data.data() + st->pos, n);
  st->pos += n;
}

}  // namespace

// The picture depends on the arguments alone, so the same seed and size give the same pixels. An
// error inside libpng gives an empty string.
std::string EncodePNG(int width, int height, long long seed, const std::string& parameters) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  // Zero on the first pass, so the branch is skipped; a later libpng error jumps back here with
  // another value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  std::string key = "parameters";
  if (!parameters.empty()) {
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = key.data();
    text.text = const_cast<char*>(parameters.c_str());
    text.text_length = parameters.size();
    // Has to come before png_write_info, which writes the text chunk ahead of the image data.
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  // A seed-dependent colour with a gradient, so images of different seeds differ.
  unsigned base = static_cast<unsigned>(seed * 2654435761u);
  // Red grows from left to right and green from top to bottom, each from a start taken from the
  // seed and wrapping at 256 through the cast. Blue is the same in every pixel.
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      row[x * 3 + 0] = static_cast<png_byte>((base >> 0) + x * 255 / std::max(1, width));
      row[x * 3 + 1] = static_cast<png_byte>((base >> 8) + y * 255 / std::max(1, height));
      row[x * 3 + 2] = static_cast<png_byte>(base >> 16);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool DecodePNG(std::string_view bytes, int& width, int& height) {
  // The length comes first, since png_sig_cmp would otherwise read beyond an input of fewer than 8
  // bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) return false;
  ReadState st{bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp, because an error jumps back there: a vector created after it would
  // never be destroyed.
  std::vector<png_byte> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &st, pngRead);
  // A side above 16384 pixels makes png_read_info fail, before a row buffer is sized from the
  // header's numbers.
  png_set_user_limits(png, 16384, 16384);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info);
  png_uint_32 h = png_get_image_height(png, info);
  // An interlaced image takes 7 passes and any other 1; all rows have to be read once in each
  // pass.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row length is final only after png_read_update_info.
  row.resize(png_get_rowbytes(png, info));
  // Row by row: the whole image is checked without holding it in memory.
  for (int p = 0; p < passes; p++) {
    for (png_uint_32 y = 0; y < h; y++)
      png_read_row(png, row.data(), nullptr);
  }
  // Reads on to the closing chunk, so a file cut off right after its pixels is refused too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  // Set only on success; after a failure the caller's values are as before.
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// ---- generation ------------------------------------------------------------

namespace {

// "default" is listed like the others, but ResolveSampler turns it into the empty name.
const std::vector<std::string> kSamplers = {
    "default",  "euler",         "euler_a",        "heun",    "dpm2",         "dpm++2s_a",
    "dpm++2m",  "dpm++2mv2",     "ipndm",          "ipndm_v", "lcm",          "ddim_trailing",
    "tcd",      "res_multistep", "res_2s",         "er_sde",  "euler_cfg_pp", "euler_a_cfg_pp",
    "euler_ge", "dpm++2m_sde",   "dpm++2m_sde_bt", "lms"};

// WebUI spellings the sdapi routes accept besides the engine's own names.
const std::map<std::string, std::string> kWebUINames = {{"Euler a", "euler_a"},
                                                        {"k_euler_a", "euler_a"},
                                                        {"Euler", "euler"},
                                                        {"k_euler", "euler"},
                                                        {"Heun", "heun"},
                                                        {"k_heun", "heun"},
                                                        {"DPM2", "dpm2"},
                                                        {"k_dpm_2", "dpm2"},
                                                        {"DPM++ 2S a", "dpm++2s_a"},
                                                        {"k_dpmpp_2s_a", "dpm++2s_a"},
                                                        {"DPM++ 2M", "dpm++2m"},
                                                        {"k_dpmpp_2m", "dpm++2m"},
                                                        {"DPM++ 2M v2", "dpm++2mv2"},
                                                        {"LCM", "lcm"},
                                                        {"k_lcm", "lcm"},
                                                        {"DDIM", "ddim_trailing"},
                                                        {"TCD", "tcd"},
                                                        {"LMS", "lms"},
                                                        {"k_lms", "lms"},
                                                        {"iPNDM", "ipndm"},
                                                        {"iPNDM_v", "ipndm_v"}};

// A sampler without an entry here shows its engine name as the title.
const std::map<std::string, std::string> kSamplerTitles = {{"euler", "Euler"},
                                                           {"euler_a", "Euler A"},
                                                           {"heun", "Heun"},
                                                           {"dpm2", "DPM2"},
                                                           {"dpm++2s_a", "DPM++ (2s)"},
                                                           {"dpm++2m", "DPM++ (2M)"},
                                                           {"dpm++2mv2", "modified DPM++ (2M)"},
                                                           {"lcm", "LCM"},
                                                           {"ddim_trailing", "DDIM \"trailing\""},
                                                           {"tcd", "TCD"},
                                                           {"lms", "LMS"}};

}  // namespace

const std::vector<std::string>& Samplers() {
  return kSamplers;
}

// Gives the engine's name, or an empty one both for the default and for an unknown sampler, so the
// result alone does not tell these apart. Names must match exactly: "Euler a" is known, "euler A"
// is not.
std::string ResolveSampler(const std::string& name) {
  if (name.empty() || name == "default") return "";
  if (std::find(kSamplers.begin(), kSamplers.end(), name) != kSamplers.end()) return name;
  auto it = kWebUINames.find(name);
  return it == kWebUINames.end() ? "" : it->second;
}

// Expects a name already resolved. The empty one stands for the default, which depends on the
// model family.
std::string SamplerTitle(const std::string& engineName, bool flowFamily) {
  if (engineName.empty()) return flowFamily ? "Euler" : "Euler A";
  auto it = kSamplerTitles.find(engineName);
  return it == kSamplerTitles.end() ? engineName : it->second;
}

// Samples all images first and decodes them afterwards, so the callback is not called before the
// last image is sampled. It gets the index from 0 and the aligned size, which is also the result;
// callers must use that size, not the one requested.
std::pair<int, int> RunGeneration(const Generation& g, const std::function<void(int, int, int)>& decoded) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  auto since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  const char* src = "stable-diffusion.cpp";
  int m = Multiple();
  int w = AlignUp(g.width, m), h = AlignUp(g.height, m);
  PrintAlign(g.width, g.height, w, h, m);
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (g.video) {
    Info(src, 3630, "generate_video " + size + "x" + std::to_string(g.frames));
  } else {
    Info(src, 3320, "generate_image " + size);
  }
  Info(src, 2979, "sampling using " + g.sampler + " method");
  if (g.img2img) {
    Info(src, 3370, "IMG2IMG");
    // Strength shortens the sampling in whole steps: 20 steps at 0.75 print 15, and a fraction is
    // cut off.
    Info(src, 3050, "target t_enc is " + std::to_string(static_cast<int>(g.steps * g.strength)) + " steps");
  }
  if (g.refImages > 0) Info(src, 3412, "EDIT mode");
  if (g.img2img || g.refImages > 0) Info(src, 3460, "encode_first_stage completed, taking 0.00s");
  if (g.loadWeights) LoadingBars();
  Info(src, 3088, "get_learned_condition completed, taking " + Seconds(since(t0)));
  auto tSample = clock::now();
  for (int i = 0; i < g.count; i++) {
    auto ti = clock::now();
    Info(src, 3130,
         "generating image: " + std::to_string(i + 1) + "/" + std::to_string(g.count) + " - seed " +
             std::to_string(g.seed + i));
    // The delay is for the whole job: 1000 ms for 3 images is 333 ms each. With a count of 0 the
    // loop does not run, so nothing is divided by zero.
    SamplingBars(g.steps, g.delayMs / g.count);
    Info(src, 3170, "sampling completed, taking " + Seconds(since(ti)));
  }
  Info(src, 3190,
       "generating " + std::to_string(g.count) + " latent images completed, taking " + Seconds(since(tSample)));
  Info(src, 3200, "decoding " + std::to_string(g.count) + " latents");
  auto tDecode = clock::now();
  for (int i = 0; i < g.count; i++) {
    auto ti = clock::now();
    // The full VAE shows a one-step bar; TAE decodes without one.
    if (!g.tae) Out(Bar(1, 1, '=', true, "1000.00it/s"));
    // Called between the two clock readings, so the time the callback takes is part of the seconds
    // printed.
    decoded(i, w, h);
    Info(src, 3210, "latent " + std::to_string(i + 1) + " decoded, taking " + Seconds(since(ti)));
  }
  Info(src, 3220, "decode_first_stage completed, taking " + Seconds(since(tDecode)));
  char done[64];
  std::snprintf(done, sizeof done, "%s completed in %.2fs", g.video ? "generate_video" : "generate_image", since(t0));
  Info(src, 3330, done);
  return {w, h};
}

// ---- progress --------------------------------------------------------------

std::string Bar(int step, int steps, char fill, bool arrow, const std::string& speed) {
  const int width = 50;
  // Step 5 of 20 gives 5 * 50 / 20 = 12: twelve filled cells, then the arrow, then blanks. With no
  // steps at all the bar is full.
  int c = steps > 0 ? step * width / steps : width;
  std::string cells;
  for (int i = 0; i < width; i++) {
    if (arrow) {
      // The last cell never shows the arrow: at c = 49 it is filled, as it is at c = 50.
      if (i < c || (i == c && i == width - 1)) {
        cells += fill;
      } else if (i == c) {
        cells += '>';
      } else {
        cells += ' ';
      }
    } else {
      // This style fills one cell more than c: part 4 of 8 gives c = 25 and 26 filled cells.
      cells += i <= c ? fill : ' ';
    }
  }
  // The carriage return lets each bar overwrite the one before, and the escape at the end clears
  // what a longer one left. Only the last step adds a newline, so a reader that splits at newlines
  // gets all the bars as one line.
  std::string s =
      "\r  |" + cells + "| " + std::to_string(step) + "/" + std::to_string(steps) + " - " + speed + "\033[K";
  if (step == steps) s += "\n";
  return s;
}

namespace {

// f must hold exactly one conversion for a double; the result is cut at 63 characters.
std::string fmt2(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

std::string Seconds(double s) {
  return fmt2("%.2fs", s);
}

void SamplingBars(int steps, long long totalMs) {
  for (int i = 1; i <= steps; i++) {
    auto t0 = std::chrono::steady_clock::now();
    // Sleeps the difference of two running totals, so rounding does not add up: 100 ms in 3 steps
    // sleeps 33, 33 and 34.
    SleepMs(totalMs * i / steps - totalMs * (i - 1) / steps);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // At least 1 ms, so a step without delay shows 1000.00it/s instead of dividing by almost
    // nothing.
    t = std::max(t, 0.001);
    // Slow steps are shown as time per step, fast ones as steps per second: 2 s prints 2.00s/it
    // and 0.25 s prints 4.00it/s.
    Out(Bar(i, steps, '=', true, t > 1.0 ? fmt2("%.2fs/it", t) : fmt2("%.2fit/s", 1.0 / t)));
  }
}

// Prints eight bars with made-up speeds from 251.00MB/s to 258.00MB/s; it reads no file and does
// not wait.
void LoadingBars() {
  const int parts = 8;
  for (int i = 1; i <= parts; i++)
    Out(Bar(i, parts, '#', false, fmt2("%.2fMB/s", 250.0 + i)));
  Info("model_loader.cpp", 2074,
       "loading tensors completed, taking 0.01s (process: 0.00s, read: 0.00s, memcpy: 0.00s, convert: 0.00s, "
       "copy_to_backend: 0.00s)");
}

}  // namespace fake
