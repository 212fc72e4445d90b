/*
 * Turns an ImageRequest into one POST and its answer into a Generated. Generate refuses a request
 * with neither prompt nor layout, sends the text from RequestBody, then checks the transport, the
 * HTTP status, the JSON and the first image in that order. Each failure returns at once with the
 * status set and B64 still empty. No state is kept between calls.
 */
#include "openaiclient/client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "http/client.h"
#include "openaiclient/errortext.h"

namespace openaiclient {
namespace {

constexpr const char* kRoute = "/v1/images/generations";

// Each side is defaulted on its own: width 0 with height 640 gives "1024x640".
int side(int v) {
  return v < 1 ? 1024 : v;
}

struct answerItem {
  std::string b64;
  long long seed = 0;
};
struct answer {
  std::vector<answerItem> data;
};
void ReadFields(base::JsonReader& r, answerItem& v) {
  r.Field("b64_json", v.b64);
  r.Field("seed", v.seed);
}
void ReadFields(base::JsonReader& r, answer& v) {
  r.Field("data", v.data);
}

}  // namespace

std::string RequestBody(const ImageRequest& req) {
  base::Json j = base::Json::object();
  j["size"] = fmt::format("{}x{}", side(req.Width), side(req.Height));
  j["response_format"] = "b64_json";
  if (req.Layout) {
    j["layout"] = layout::ToJson(*req.Layout);
  } else {
    j["prompt"] = req.Prompt;
  }
  if (!req.NegativePrompt.empty()) j["negative_prompt"] = req.NegativePrompt;
  if (req.Steps > 0) j["steps"] = req.Steps;
  // Negative seeds are sent, unlike negative steps: only 0 means no seed.
  if (req.Seed != 0) j["seed"] = req.Seed;
  std::string body = base::WriteJSON(j);
  if (req.Images.empty()) return body;
  // Source images can be large: they are appended as text, not built into
  // the JSON tree first.
  body.pop_back();
  // The closing brace is gone and "size" is always present, so a leading comma is valid: {...}
  // becomes {...,"images":["a","b"]}.
  body += ",\"images\":[";
  for (size_t i = 0; i < req.Images.size(); i++) {
    if (i > 0) body += ',';
    base::AppendJSONString(body, req.Images[i]);
  }
  body += "]}";
  return body;
}

Generated Generate(std::stop_token stop, std::string_view baseURL, const ImageRequest& req) {
  Generated out;
  if (req.Prompt.empty() && !req.Layout) {
    out.status = base::Error("Prompt darf nicht leer sein", base::ErrorKind::Invalid);
    return out;
  }
  http::Request r;
  r.Method = "POST";
  r.URL = std::string(baseURL) + kRoute;
  r.Header.Set("Content-Type", "application/json");
  if (!req.Client.empty()) r.Header.Set("X-VELKSD-Client", req.Client);
  r.Body = RequestBody(req);
  r.Timeout = kGenerateTimeout;

  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::steady_clock::now() - start; };
  auto resp = http::Do(r, stop);
  if (!resp) {
    out.image.Elapsed = since();
    // The token is asked first, so a cancelled request reports Canceled instead of the transport
    // error it caused.
    out.status = stop.stop_requested() ? base::Canceled() : base::Wrap(resp.error(), "POST {}", r.URL);
    return out;
  }
  if (resp->Status != 200) {
    out.status = base::Errorf("server status {}: {}", resp->Status, ErrorText(resp->Body));
    return out;
  }
  answer a;
  auto doc = base::ParseJSONLarge(resp->Body);
  base::Status decoded = doc ? base::DecodeRecord(*doc, a, "imageAnswer") : base::Status(doc.error());
  if (!decoded) {
    out.status = base::Wrap(decoded.error(), "Antwort konnte nicht geparst werden");
    return out;
  }
  // Only the first item counts: if its image is empty, a filled second one does not help.
  if (a.data.empty() || a.data.front().b64.empty()) {
    out.status = base::Error("Server-Antwort enthaelt kein Bild");
    return out;
  }
  out.image.B64 = std::move(a.data.front().b64);
  // Read from the new place, as the source was moved from. It counts base64 characters, not
  // decoded bytes.
  out.image.Length = out.image.B64.size();
  out.image.Seed = a.data.front().seed;
  out.image.Elapsed = since();
  return out;
}

}  // namespace openaiclient
