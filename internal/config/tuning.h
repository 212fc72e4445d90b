// Per-model tuning (tuning.json) and the profile's engine arguments.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/settings.h"

namespace config {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Tuning holds four memory switches of one model; an empty field leaves the
// arguments as they are.
struct Tuning {
  std::string VAE;          // "cpu" | "gpu"
  std::string TextEncoder;  // "cpu" | "gpu"
  std::string VAETiling;    // "on" | "off"
  std::string Offload;      // "on" | "off"

  // Validate names the first field (in table order) that holds neither its
  // on nor its off word.
  base::Status Validate() const;
  // Apply removes each set switch's flag from both lists and appends it to
  // the model arguments when the field holds the on word. Inputs unchanged.
  std::pair<Args, Args> Apply(const Args& profileArgs, const Args& modelArgs) const;

  bool operator==(const Tuning&) const = default;
};

// One row of the switch table; validation, application and reading a tuning
// back from arguments all walk Switches() in this order.
struct TuningSwitch {
  std::string Tuning::*field;
  const char* key;
  const char* flag;
  const char* on;
  const char* off;
};
const std::array<TuningSwitch, 4>& Switches();

void ReadFields(base::JsonReader& r, Tuning& v);
base::Json ToJSON(const Tuning& v);

// TuningPath: tuning.json in the data folder of the install folder.
fs::path TuningPath(const fs::path& installDir);

// LoadTuning reads tuning.json: model id -> Tuning. A missing file is an empty
// map; any error gives no map at all, so one bad entry disables the tuning of
// every model until the file is mended. Entries are checked in id order, so
// the same file always names the same bad entry.
base::Result<std::map<std::string, Tuning>> LoadTuning(const fs::path& path);

// SaveTuning sets the model's entry in the tuning.json at path (a tuning
// with all four fields empty removes it) and rewrites the whole file, ids in
// order. The tuning must pass Validate and the file must load: a damaged
// file is mended or removed before a save works. Only the control panel
// writes tuning.json.
base::Status SaveTuning(const fs::path& path, const std::string& modelID, const Tuning& t);

// TuningOf reads a tuning off an argument list: each switch's on word when
// its flag is one of the arguments, else its off word; no field stays empty.
Tuning TuningOf(const Args& args);

// BuildArgs gives the profile's engine arguments: runtime_args, then
// --vae-tiling, --offload-to-cpu, --vae-on-cpu, --threads N as set.
Args BuildArgs(const Profile& p);

}  // namespace config
