// The pieces of the image routes (generations and edits) below their handler
// factories in routes.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/models.h"
#include "layout/layout.h"
#include "multipart.h"

namespace server {

// OpenAIRequest is the body of /v1/images/generations; a wrong JSON type
// makes the whole body unreadable.
struct OpenAIRequest {
  std::string model;  // read and ignored: the server serves its own model
  std::string prompt;
  long long n = 0;
  std::string size;
  std::string response_format;
  std::string quality;
  std::string style;  // read and ignored
  std::string user;   // read and ignored
  long long steps = 0;
  long long seed = 0;
  double cfg_scale = 0;
  std::string sampling_method;
  std::string negative_prompt;
  std::optional<layout::Draft> layout;
  std::vector<std::string> images;
  std::optional<base::Json> keep_alive;  // raw: a number, a duration text or null
};

void ReadFields(base::JsonReader& r, OpenAIRequest& v);
base::Json ToJSON(const OpenAIRequest& v);
// decodeOpenAIRequest reads a body; JSON null counts as an empty request.
base::Status decodeOpenAIRequest(std::string_view body, OpenAIRequest& out);
// encodeOpenAIRequest writes the request as a JSON body for the generations
// handler.
std::string encodeOpenAIRequest(const OpenAIRequest& v);

// parseSize reads "WxH" (blanks around the whole text and the case of the x
// do not matter), each side from 64 to 8192.
base::Result<std::pair<int, int>> parseSize(std::string_view text);

// stepsFromQuality gives the steps for a quality word from the model's table,
// or from the built-in one when the model has none; 0 when unknown.
long long stepsFromQuality(std::string_view quality, const std::map<std::string, long long>* table);

// modelDefault gives the element after the first element equal to flag.
std::string modelDefault(const std::vector<std::string>& args, std::string_view flag);
long long modelDefaultInt(const std::vector<std::string>& args, std::string_view flag);
double modelDefaultFloat(const std::vector<std::string>& args, std::string_view flag);

// resolvePrompt gives the engine's prompt: the request's own, or the layout
// draft compiled for the size.
base::Result<std::string> resolvePrompt(const config::Model& model, int width, int height, const OpenAIRequest& req);

// The most images one request may ask for: the engine allocates them all
// at once.
inline constexpr long long kMaxImagesPerRequest = 10;
// checkImageCount refuses an n above kMaxImagesPerRequest.
base::Status checkImageCount(long long n);

// randomSeed draws uniformly from 1 to 2147483647.
long long randomSeed();

// editRequest turns an edit form into an image request with source images.
base::Result<OpenAIRequest> editRequest(const MultipartForm& form);

}  // namespace server
