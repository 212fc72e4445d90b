// Shared pieces of the stand-ins for the engine programs: console lines in
// the engine's format, its command-line rules, model file checks, PNG
// images, progress bars and the record file that tests read.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// The engine's answers keep nlohmann's sorted keys, as the real one does.
using JSON = nlohmann::json;

inline constexpr std::string_view kVersionLine = "stable-diffusion.cpp version master-827-97d2990+, commit 97d29908";

// ---- console ---------------------------------------------------------------

// Out and Err write the whole text with direct writes, so nothing waits in a
// buffer when the process is killed.
void Out(std::string_view text);
void Err(std::string_view text);

// Log writes "[LEVEL] file:line - message" the way the engine does: ERROR to
// standard error, every other level to standard output.
void Log(std::string_view level, std::string_view file, int line, std::string_view message);
inline void Info(std::string_view file, int line, std::string_view m) {
  Log("INFO", file, line, m);
}
inline void Warn(std::string_view file, int line, std::string_view m) {
  Log("WARN", file, line, m);
}
inline void Error(std::string_view file, int line, std::string_view m) {
  Log("ERROR", file, line, m);
}

// ---- knobs -----------------------------------------------------------------

std::optional<std::string> Env(const char* name);
// EnvInt reads a decimal knob; unset, empty or unreadable gives def.
long long EnvInt(const char* name, long long def);
bool EnvOn(const char* name);  // set to "1"
void SleepMs(long long ms);

// ---- record file -------------------------------------------------------------

// AppendLine adds text to a file with one O_APPEND write.
void AppendLine(const std::string& path, const std::string& line);
// CountRun appends the command line to the file a knob names (tools' run
// counters); no-op when the knob is unset.
void CountRun(const char* knob, int argc, char** argv);

// The record file $FAKE_SD_RECORD gets one JSON object a line (nothing when
// unset). RecordStart writes {"event":"start","pid","argv","env"}.
void RecordStart(int argc, char** argv);
// RecordRequest writes {"event":"request",...}; bodies over 64 KiB are given
// by their hash only.
void RecordRequest(std::string_view method, std::string_view path, std::string_view contentType, std::string_view body);

// ---- command line ----------------------------------------------------------

enum class Program { Server, Cli };

struct Args {
  std::map<std::string, std::string> values;  // canonical long name -> last value
  std::vector<std::string> refImages;         // every -r, in order
  std::map<std::string, bool> flags;          // bool flags seen

  bool Has(const std::string& key) const { return values.count(key) > 0; }
  std::string Get(const std::string& key, const std::string& def = "") const;
  bool Flag(const std::string& key) const { return flags.count(key) > 0; }
  // Numbers were checked while parsing, as the engine converts them there.
  long long Int(const std::string& key, long long def) const;
  double Float(const std::string& key, double def) const;
};

// ParseArgs applies the engine's parser: "-x value" and "--name value" only.
// It ends the process for --version (first argument), -h, --list-devices, an
// unknown argument, a missing value and a missing model, and aborts on a
// number that does not parse, exactly like the engine.
Args ParseArgs(int argc, char** argv, Program prog);

// PrintDevices prints the --list-devices lines ($FAKE_SD_DEVICES, ";" apart).
void PrintDevices();

// ---- model -----------------------------------------------------------------

struct Model {
  std::string path;  // -m, else --diffusion-model
  std::string stem;  // file name without folders and extension
  bool video = false;
};

// LoadModel checks the model files the way the engine's loader fails on them
// and prints the start-up lines; on failure it prints the engine's lines and
// exits with status 1.
Model LoadModel(const Args& args, Program prog);

// ---- images ----------------------------------------------------------------

int AlignUp(int v, int multiple);
int Multiple();  // $FAKE_SD_MULTIPLE, default 64

// PrintAlign prints the engine's WARN line when the size changes.
void PrintAlign(int w, int h, int aw, int ah, int multiple);

// EncodePNG draws a seed-coloured gradient; a non-empty parameters text goes
// into a tEXt chunk "parameters" as the engine writes by default.
std::string EncodePNG(int width, int height, long long seed, const std::string& parameters);

// DecodePNG decodes the whole image and gives its size; false for anything
// that is not a complete, valid PNG.
bool DecodePNG(std::string_view bytes, int& width, int& height);

// ---- generation ------------------------------------------------------------

// The engine's sampler names, "default" first.
const std::vector<std::string>& Samplers();
// ResolveSampler maps an engine or WebUI sampler name to the engine name; ""
// when unknown (the engine then uses its default silently).
std::string ResolveSampler(const std::string& name);
// SamplerTitle gives the name the console shows; "" = the family default.
std::string SamplerTitle(const std::string& engineName, bool flowFamily);

struct Generation {
  int width = 512, height = 512;  // as asked, before alignment
  long long seed = 42;
  int steps = 20;
  int count = 1;        // images of the batch; 1 for a video
  std::string sampler;  // console title
  bool img2img = false;
  double strength = 0.75;
  int refImages = 0;
  bool video = false;
  int frames = 33;
  bool tae = false;          // no VAE bar at decoding
  bool loadWeights = false;  // first generation: "#" bars
  long long delayMs = 0;     // spread over the sampling steps
};

// RunGeneration prints the engine's lines of one generation, calling
// decoded(i, width, height) for each latent, and gives the aligned size.
std::pair<int, int> RunGeneration(const Generation& g, const std::function<void(int, int, int)>& decoded);

// ---- progress --------------------------------------------------------------

// SamplingBars prints one "=" bar per step, spreading totalMs over the steps.
void SamplingBars(int steps, long long totalMs);
// LoadingBars prints the "#" bars of reading the weights.
void LoadingBars();
// Bar gives one bar line; exposed for the tests.
std::string Bar(int step, int steps, char fill, bool arrow, const std::string& speed);

std::string Seconds(double s);  // "%.2fs"

}  // namespace fake
