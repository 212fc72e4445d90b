// The model catalogue (models.json).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace config {

struct License {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Text;  // language code -> terms
};

struct VideoSpec {
  long long FPS = 0;
  long long MaxSeconds = 0;
  bool FixedSteps = false;
};

struct Model {
  std::string ID;
  std::string Name;
  std::string FileName;
  std::string HFUrl;
  std::string VAEFile, VAEUrl;
  std::string TAEFile, TAEUrl;
  std::string AudioVAEFile, AudioVAEUrl;
  std::string LLMFile, LLMUrl;
  std::string ClipLFile, ClipLUrl;
  std::string T5XXLFile, T5XXLUrl;
  std::string LLMVisionFile, LLMVisionUrl;
  std::string TokenizerFile, TokenizerUrl;
  std::string UpscaleModelFile, UpscaleModelUrl;
  long long UpscaleThresholdPx = 0;
  double SizeGB = 0;
  bool Enabled = false;
  std::string Note;
  std::optional<License> License_;
  std::vector<std::string> DefaultArgs;
  // QualitySteps: the model's quality-to-steps table. Absent, the built-in
  // table applies; present but empty ({}), no quality word has steps.
  std::optional<std::map<std::string, long long>> QualitySteps;
  bool Layout = false;
  bool Edit = false;
  long long ResolutionMultiple = 0;
  long long MaxPixels = 0;
  std::optional<VideoSpec> Video;

  // TileSize: the resolution multiple when above 0, else 64.
  long long TileSize() const { return ResolutionMultiple > 0 ? ResolutionMultiple : 64; }
  // HasSeparateTextEncoder: the model names an LLM, CLIP-L or T5-XXL file, so
  // the engine takes its main file as a diffusion model rather than a
  // single-file checkpoint.
  bool HasSeparateTextEncoder() const { return !LLMFile.empty() || !ClipLFile.empty() || !T5XXLFile.empty(); }
};

struct ModelsConfig {
  std::vector<Model> Models;
};

void ReadFields(base::JsonReader& r, License& v);
void ReadFields(base::JsonReader& r, VideoSpec& v);
void ReadFields(base::JsonReader& r, Model& v);
void ReadFields(base::JsonReader& r, ModelsConfig& v);

base::Json ToJSON(const License& v);
base::Json ToJSON(const VideoSpec& v);
base::Json ToJSON(const Model& v);
base::Json ToJSON(const ModelsConfig& v);

// LoadModels reads and validates the catalogue at path.
base::Result<ModelsConfig> LoadModels(const std::string& path);
base::Status ValidateModels(const ModelsConfig& cfg);

}  // namespace config
