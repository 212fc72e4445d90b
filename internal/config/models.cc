/*
 * Turns the model catalogue from JSON into records and back. LoadModels reads the file, decodes it
 * through the ReadFields overloads, which go from the catalogue to its models and on to their
 * license and video data, and passes the result through ValidateModels before a caller gets it.
 * The ToJSON overloads follow the same nesting in the other direction. Reading and writing spell
 * the key names separately, so a key that is added or renamed has to change in both places.
 */
#include "config/models.h"

#include <set>

#include "base/files.h"
#include "base/strings.h"

namespace config {

void ReadFields(base::JsonReader& r, License& v) {
  r.Field("name", v.Name);
  r.Field("url", v.URL);
  r.Field("text", v.Text);
}

void ReadFields(base::JsonReader& r, VideoSpec& v) {
  r.Field("fps", v.FPS);
  r.Field("max_seconds", v.MaxSeconds);
  r.Field("fixed_steps", v.FixedSteps);
}

void ReadFields(base::JsonReader& r, Model& v) {
  r.Field("id", v.ID);
  r.Field("name", v.Name);
  r.Field("file_name", v.FileName);
  r.Field("hf_url", v.HFUrl);
  r.Field("vae_file", v.VAEFile);
  r.Field("vae_url", v.VAEUrl);
  r.Field("tae_file", v.TAEFile);
  r.Field("tae_url", v.TAEUrl);
  r.Field("audio_vae_file", v.AudioVAEFile);
  r.Field("audio_vae_url", v.AudioVAEUrl);
  r.Field("llm_file", v.LLMFile);
  r.Field("llm_url", v.LLMUrl);
  r.Field("clip_l_file", v.ClipLFile);
  r.Field("clip_l_url", v.ClipLUrl);
  r.Field("t5xxl_file", v.T5XXLFile);
  r.Field("t5xxl_url", v.T5XXLUrl);
  r.Field("llm_vision_file", v.LLMVisionFile);
  r.Field("llm_vision_url", v.LLMVisionUrl);
  r.Field("tokenizer_file", v.TokenizerFile);
  r.Field("tokenizer_url", v.TokenizerUrl);
  r.Field("upscale_model_file", v.UpscaleModelFile);
  r.Field("upscale_model_url", v.UpscaleModelUrl);
  r.Field("upscale_threshold_px", v.UpscaleThresholdPx);
  r.Field("size_gb", v.SizeGB);
  r.Field("enabled", v.Enabled);
  r.Field("note", v.Note);
  r.Field("license", v.License_);
  r.Field("default_args", v.DefaultArgs);
  r.Field("quality_steps", v.QualitySteps);
  r.Field("layout", v.Layout);
  r.Field("edit", v.Edit);
  r.Field("resolution_multiple", v.ResolutionMultiple);
  r.Field("max_pixels", v.MaxPixels);
  r.Field("video", v.Video);
}

void ReadFields(base::JsonReader& r, ModelsConfig& v) {
  r.Field("models", v.Models);
}

base::Json ToJSON(const License& v) {
  base::Json j = base::Json::object();
  base::Put(j, "name", v.Name);
  base::Put(j, "url", v.URL);
  // Starts as an object, so a license without texts is written with an empty object.
  base::Json text = base::Json::object();
  for (const auto& [k, t] : v.Text)
    text[k] = t;
  base::Put(j, "text", text);
  return j;
}

base::Json ToJSON(const VideoSpec& v) {
  base::Json j = base::Json::object();
  base::Put(j, "fps", v.FPS);
  base::Put(j, "max_seconds", v.MaxSeconds);
  base::PutOmit(j, "fixed_steps", v.FixedSteps);
  return j;
}

base::Json ToJSON(const Model& v) {
  using base::Put;
  using base::PutOmit;
  base::Json j = base::Json::object();
  Put(j, "id", v.ID);
  Put(j, "name", v.Name);
  Put(j, "file_name", v.FileName);
  Put(j, "hf_url", v.HFUrl);
  PutOmit(j, "vae_file", v.VAEFile);
  PutOmit(j, "vae_url", v.VAEUrl);
  PutOmit(j, "tae_file", v.TAEFile);
  PutOmit(j, "tae_url", v.TAEUrl);
  PutOmit(j, "audio_vae_file", v.AudioVAEFile);
  PutOmit(j, "audio_vae_url", v.AudioVAEUrl);
  PutOmit(j, "llm_file", v.LLMFile);
  PutOmit(j, "llm_url", v.LLMUrl);
  PutOmit(j, "clip_l_file", v.ClipLFile);
  PutOmit(j, "clip_l_url", v.ClipLUrl);
  PutOmit(j, "t5xxl_file", v.T5XXLFile);
  PutOmit(j, "t5xxl_url", v.T5XXLUrl);
  PutOmit(j, "llm_vision_file", v.LLMVisionFile);
  PutOmit(j, "llm_vision_url", v.LLMVisionUrl);
  PutOmit(j, "tokenizer_file", v.TokenizerFile);
  PutOmit(j, "tokenizer_url", v.TokenizerUrl);
  PutOmit(j, "upscale_model_file", v.UpscaleModelFile);
  PutOmit(j, "upscale_model_url", v.UpscaleModelUrl);
  PutOmit(j, "upscale_threshold_px", v.UpscaleThresholdPx);
  base::PutOmitFloat(j, "size_gb", v.SizeGB);
  Put(j, "enabled", v.Enabled);
  PutOmit(j, "note", v.Note);
  // An unset license leaves the key out altogether; the pointer-like access is valid only after
  // this check.
  if (v.License_) Put(j, "license", ToJSON(*v.License_));
  Put(j, "default_args", v.DefaultArgs);
  // Unset and empty differ here: an unset map writes no key, while a map that is set but empty
  // writes an empty object.
  if (v.QualitySteps) {
    base::Json q = base::Json::object();
    for (const auto& [k, n] : *v.QualitySteps)
      q[k] = n;
    Put(j, "quality_steps", q);
  }
  PutOmit(j, "layout", v.Layout);
  PutOmit(j, "edit", v.Edit);
  PutOmit(j, "resolution_multiple", v.ResolutionMultiple);
  PutOmit(j, "max_pixels", v.MaxPixels);
  if (v.Video) Put(j, "video", ToJSON(*v.Video));
  return j;
}

base::Json ToJSON(const ModelsConfig& v) {
  // Starts as an array, so an empty catalogue still gives a list under "models".
  base::Json list = base::Json::array();
  for (const Model& m : v.Models)
    list.push_back(ToJSON(m));
  base::Json j = base::Json::object();
  base::Put(j, "models", list);
  return j;
}

// Collects the problems of the whole catalogue instead of stopping at the first, so that one
// message names everything to correct. An empty catalogue is valid.
base::Status ValidateModels(const ModelsConfig& cfg) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Models.size(); i++) {
    const Model& m = cfg.Models[i];
    std::string label = "models[" + std::to_string(i) + "]";
    if (m.ID.empty()) {
      // Empty ids do not enter the set, so two models without an id are reported as two missing
      // ids and not as a duplicate.
      problems.push_back(label + ": id is required");
    } else if (!seen.insert(m.ID).second) {
      // The first model with an id keeps it and the later one is reported: the ids a, b, a give
      // "models[2]: duplicate id a".
      problems.push_back(label + ": duplicate id " + m.ID);
    }
    // Checked apart from the id, so one model can add two problems. The index in the label still
    // identifies it when the id in the brackets is empty.
    if (m.FileName.empty()) problems.push_back(label + " (" + m.ID + "): file_name is required");
  }
  if (problems.empty()) return base::Ok();
  return base::Error("models.json validation failed:\n  " + base::Join(problems, "\n  "));
}

// Stops at the first step that fails, so a caller gets either a complete, validated catalogue or
// an error, and no partly filled one.
base::Result<ModelsConfig> LoadModels(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "reading models config");
  ModelsConfig cfg;
  if (auto st = base::DecodeRecord(std::string_view(*data), cfg, "ModelsConfig"); !st) {
    return base::Wrap(st.error(), "parsing models config: {}", path);
  }
  // Passed on without a prefix, since the message already says that the validation of models.json
  // failed.
  if (auto st = ValidateModels(cfg); !st) return st.error();
  return cfg;
}

}  // namespace config
