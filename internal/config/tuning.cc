/*
 * Translates memory choices into engine flags and back, and stores them per model in tuning.json.
 * The rows of Switches() tie each Tuning field to its JSON key, flag and two words; decoding,
 * encoding, Validate, Apply and TuningOf all loop over them, so a new switch needs a field, a row
 * and a larger array size. SaveTuning builds on LoadTuning and rewrites the file under a lock.
 * BuildArgs stands apart and spells its flags out itself; they must equal the table's, because
 * Apply removes flags by exact text.
 */
#include "config/tuning.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "config/paths.h"

namespace config {

// Row order shows outside: it sets the order of the flags Apply appends, of the JSON keys, and
// which bad field Validate names.
const std::array<TuningSwitch, 4>& Switches() {
  static const std::array<TuningSwitch, 4> table = {{
      {&Tuning::VAE, "vae", "--vae-on-cpu", "cpu", "gpu"},
      {&Tuning::TextEncoder, "text_encoder", "--clip-on-cpu", "cpu", "gpu"},
      {&Tuning::VAETiling, "vae_tiling", "--vae-tiling", "on", "off"},
      {&Tuning::Offload, "offload", "--offload-to-cpu", "on", "off"},
  }};
  return table;
}

void ReadFields(base::JsonReader& r, Tuning& v) {
  for (const TuningSwitch& s : Switches())
    r.Field(s.key, v.*s.field);
}

base::Json ToJSON(const Tuning& v) {
  base::Json j = base::Json::object();
  for (const TuningSwitch& s : Switches())
    base::PutOmit(j, s.key, v.*s.field);
  return j;
}

base::Status Tuning::Validate() const {
  for (const TuningSwitch& s : Switches()) {
    const std::string& value = this->*s.field;
    if (!value.empty() && value != s.on && value != s.off) {
      return base::Errorf("{}: unbekannter Wert {}", s.flag, base::Quote(value));
    }
  }
  return base::Ok();
}

std::pair<Args, Args> Tuning::Apply(const Args& profileArgs, const Args& modelArgs) const {
  Args p = profileArgs;
  Args m = modelArgs;
  for (const TuningSwitch& s : Switches()) {
    const std::string& value = this->*s.field;
    if (value.empty()) continue;
    // Erasing from both lists before appending leaves the flag at most once, even where an input
    // repeated it.
    std::erase(p, s.flag);
    std::erase(m, s.flag);
    if (value == s.on) m.push_back(s.flag);
  }
  return {std::move(p), std::move(m)};
}

fs::path TuningPath(const fs::path& installDir) {
  return DataDir(installDir) / "tuning.json";
}

base::Result<std::map<std::string, Tuning>> LoadTuning(const fs::path& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::NotFound)) return std::map<std::string, Tuning>{};
    return data.error();
  }
  auto doc = base::ParseJSON(*data);
  if (!doc) return base::Wrap(doc.error(), "{}", path.string());
  std::map<std::string, Tuning> entries;
  // A file holding just null counts as one without entries.
  if (!doc->is_null()) {
    base::JsonReader r(*doc, "");
    r.Decode(*doc, entries, "Tuning");
    if (r.failed()) return base::Wrap(*r.error(), "{}", path.string());
  }
  // std::map walks the ids in order: the same file always names the same
  // entry.
  for (const auto& [id, t] : entries) {
    if (auto st = t.Validate(); !st) return base::Wrap(st.error(), "{}: {}", path.string(), id);
  }
  return entries;
}

base::Status SaveTuning(const fs::path& path, const std::string& modelID, const Tuning& t) {
  // Checked before the lock and the file are touched, so a wrong word changes nothing on disk.
  if (auto st = t.Validate(); !st) return st;
  // Held from the load to the write; otherwise two saves at once could both start from the old map
  // and one entry would be lost.
  std::lock_guard<std::mutex> lock(base::FileMutex(path));
  auto entries = LoadTuning(path);
  if (!entries) return entries.error();
  // An entry with no field set would have no effect on the arguments, so it is dropped rather than
  // stored as {}.
  if (t == Tuning{}) {
    entries->erase(modelID);
  } else {
    (*entries)[modelID] = t;
  }
  base::Json doc = base::Json::object();
  for (const auto& [id, entry] : *entries)
    doc[id] = ToJSON(entry);
  // A bare file name has no folder to create.
  if (!path.parent_path().empty()) {
    if (auto st = base::MkdirAll(path.parent_path(), fs::perms(0755)); !st) return st;
  }
  // LoadTuning takes no lock, so readers depend on the file being replaced in one step.
  return base::WriteFileAtomic(path, base::WriteJSON(doc, {.indent = 2}) + "\n", fs::perms(0644));
}

Tuning TuningOf(const Args& args) {
  Tuning t;
  for (const TuningSwitch& s : Switches()) {
    bool set = std::find(args.begin(), args.end(), s.flag) != args.end();
    t.*s.field = set ? s.on : s.off;
  }
  return t;
}

Args BuildArgs(const Profile& p) {
  Args args = p.RuntimeArgs;
  if (p.VAETiling) args.push_back("--vae-tiling");
  if (p.Memory.OffloadToCPU) args.push_back("--offload-to-cpu");
  if (p.Memory.VAEOnCPU) args.push_back("--vae-on-cpu");
  if (p.Threads > 0) {
    args.push_back("--threads");
    args.push_back(std::to_string(p.Threads));
  }
  return args;
}

}  // namespace config
