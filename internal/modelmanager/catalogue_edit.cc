// Switching a model on or off rewrites models.json. The file is edited as a
// JSON document rather than re-encoded from the catalogue record, so members
// the record does not know (the control panel's requires_token, upscale_file,
// upscale_url) and the order of keys survive, and only the one value changes.
#include <array>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "modelmanager/manager.h"

namespace modelmanager {

namespace {

// The keys of a catalogue entry in the order the Model record writes them.
constexpr std::array<std::string_view, 34> kModelKeys = {
    "id",
    "name",
    "file_name",
    "hf_url",
    "vae_file",
    "vae_url",
    "tae_file",
    "tae_url",
    "audio_vae_file",
    "audio_vae_url",
    "llm_file",
    "llm_url",
    "clip_l_file",
    "clip_l_url",
    "t5xxl_file",
    "t5xxl_url",
    "llm_vision_file",
    "llm_vision_url",
    "tokenizer_file",
    "tokenizer_url",
    "upscale_model_file",
    "upscale_model_url",
    "upscale_threshold_px",
    "size_gb",
    "enabled",
    "note",
    "license",
    "default_args",
    "quality_steps",
    "layout",
    "edit",
    "resolution_multiple",
    "max_pixels",
    "video",
};

// rankOf gives the key's place in the record order; unknown keys give -1.
int rankOf(std::string_view key) {
  for (size_t i = 0; i < kModelKeys.size(); i++) {
    if (base::EqualFold(kModelKeys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// member is the member the catalogue reader takes for key (exact name, else
// case-insensitive), so the rewrite changes the value that was read.
base::Json* member(base::Json& obj, std::string_view key) {
  base::JsonReader r(obj, "");
  // Find only looks; obj itself is ours to change.
  return const_cast<base::Json*>(r.Find(key));
}

std::string idOf(base::Json& entry) {
  base::Json* id = member(entry, "id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

// setEnabled changes the entry's enabled value in place; an entry without
// one gets it where the record would write it.
void setEnabled(base::Json& entry, bool on) {
  if (base::Json* v = member(entry, "enabled")) {
    *v = on;
    return;
  }
  const int enabledRank = rankOf("enabled");
  base::Json out = base::Json::object();
  bool placed = false;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!placed && rankOf(it.key()) > enabledRank) {
      out["enabled"] = on;
      placed = true;
    }
    out[it.key()] = it.value();
  }
  if (!placed) out["enabled"] = on;
  entry = std::move(out);
}

}  // namespace

base::Status Manager::SetEnabled(const std::string& id, bool on) {
  auto found = findAny(id);
  if (!found) return found.error();
  if ((*found)->Enabled == on) {
    return base::Errorf("model {} is already {}", base::Quote(id), on ? "enabled" : "disabled");
  }
  config::Model& m = cfg_.Models[static_cast<size_t>(*found - cfg_.Models.data())];
  m.Enabled = on;
  if (auto st = persist(id); !st) {
    m.Enabled = !on;  // the file kept the old value, so does the manager
    return st;
  }
  return base::Ok();
}

base::Status Manager::persist(const std::string& id) {
  auto found = findAny(id);
  if (!found) return found.error();
  auto raw = base::ReadFile(cfgPath_);
  if (!raw) return base::Wrap(raw.error(), "serialising config");
  auto doc = base::ParseJSON(*raw);
  if (!doc) return base::Wrap(doc.error(), "serialising config: {}", cfgPath_);
  base::Json* list = doc->is_object() ? member(*doc, "models") : nullptr;
  bool changed = false;
  if (list != nullptr && list->is_array()) {
    for (base::Json& entry : *list) {
      if (!entry.is_object() || idOf(entry) != id) continue;
      setEnabled(entry, (*found)->Enabled);
      changed = true;
      break;  // the reader takes the first entry of an id
    }
  }
  if (!changed) return base::Errorf("serialising config: model {} not found in {}", base::Quote(id), cfgPath_);
  std::string text = base::WriteJSON(*doc, {.indent = 2}) + "\n";
  if (auto st = base::WriteFileAtomic(cfgPath_, text, base::fs::perms(0644)); !st) {
    return base::Wrap(st.error(), "writing config to {}", cfgPath_);
  }
  return base::Ok();
}

}  // namespace modelmanager
