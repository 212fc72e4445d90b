// The small image API client of the control panel: one POST to the
// management server's /v1/images/generations, answered with the first image
// in base64.
//
//   openaiclient::ImageRequest req;
//   req.Prompt = "a lighthouse at dusk";
//   req.Client = "gui";
//   auto got = openaiclient::Generate(stop, "http://127.0.0.1:18081", req);
//   if (!got.status) ...  // cancelled: got.status.error().Is(base::ErrorKind::Canceled)
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "layout/layout.h"

namespace openaiclient {

struct ImageRequest {
  std::string Prompt;
  int Steps = 0;       // 0 or less: the server's choice
  long long Seed = 0;  // 0: the server draws one
  int Width = 0;       // below 1: 1024
  int Height = 0;      // below 1: 1024
  std::string NegativePrompt;
  std::optional<layout::Draft> Layout;  // when given it replaces the prompt
  std::vector<std::string> Images;      // source images as data URLs, for an edit
  std::string Client;                   // sent as X-VELKSD-Client when not empty
};

struct ImageResult {
  std::string B64;  // the first image, standard base64 as the server sent it
  size_t Length = 0;
  // Elapsed runs from sending the request to the decoded answer; it is set
  // on every path that sent the request, a cancelled one included.
  std::chrono::nanoseconds Elapsed{0};
  long long Seed = 0;  // as the server reports it
};

struct Generated {
  ImageResult image;
  base::Status status;
};

// kGenerateTimeout bounds one request as a whole: connecting, the server's
// work (a model load included) and reading the answer.
inline constexpr std::chrono::seconds kGenerateTimeout{3600};

// Generate posts one request under baseURL. The stop token cancels it; the
// status is then the cancellation (ErrorKind::Canceled).
Generated Generate(std::stop_token stop, std::string_view baseURL, const ImageRequest& req);

// RequestBody gives the compact JSON body Generate sends.
std::string RequestBody(const ImageRequest& req);

}  // namespace openaiclient
