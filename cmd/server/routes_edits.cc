// POST /v1/images/edits: an edit-capable model without a mask runs the form
// through the generations handler; with a mask, or for other models, the
// unchanged request goes to the engine's own edits route.
#include <fmt/format.h>

#include <optional>

#include "api_error.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/server.h"
#include "routes.h"
#include "routes_images.h"
#include "source_images.h"

namespace server {

base::Result<OpenAIRequest> editRequest(const MultipartForm& form) {
  OpenAIRequest r;
  r.model = form.Value("model");
  r.prompt = form.Value("prompt");
  r.size = form.Value("size");
  r.user = form.Value("user");
  r.response_format = form.Value("response_format");
  r.quality = form.Value("quality");
  r.sampling_method = form.Value("sampling_method");
  r.negative_prompt = form.Value("negative_prompt");

  auto notANumber = [](std::string_view field, std::string_view value) {
    return base::Error(fmt::format("{}={} ist keine Zahl", field, base::Quote(value)), base::ErrorKind::Invalid);
  };
  for (auto [field, out] : {std::pair<const char*, long long*>{"n", &r.n}, {"steps", &r.steps}, {"seed", &r.seed}}) {
    std::string_view v = form.Value(field);
    if (!v.empty() && !base::ParseInt64(v, *out)) return notANumber(field, v);
  }
  if (std::string_view v = form.Value("cfg_scale"); !v.empty() && !base::ParseFloat64(v, r.cfg_scale)) {
    return notANumber("cfg_scale", v);
  }
  if (std::string_view v = form.Value("keep_alive"); !v.empty()) r.keep_alive = base::Json(std::string(v));

  auto files = form.Files("image[]");
  if (files.empty()) files = form.Files("image");
  if (files.empty()) {
    return base::Error("image fehlt -- die Vorlage, die geaendert werden soll", base::ErrorKind::Invalid);
  }
  for (const FormPart* f : files)
    r.images.push_back(base::Base64Encode(f->data));
  return r;
}

Handler handleOpenAIEdits(Handler proxy, const config::Model& model, Handler generations) {
  return [proxy = std::move(proxy), edit = model.Edit, generations = std::move(generations)](
             http::ServerRequest& req, http::ResponseWriter& res) {
    if (req.Method != "POST") return proxy(req, res);
    auto fail = [&](int status, const std::string& message) {
      applyCORS(req, res);
      base::Logf("openai-edit: {}", message);
      writeAPIError(res, status, message);
    };
    if (req.BodyTooLarge || req.Body.size() > kMaxImageBody)
      return fail(413, fmt::format("Auftrag ist groesser als {} MB", kMaxImageBody >> 20));
    std::optional<OpenAIRequest> asJSON;
    {
      // The form's parts are views into the body: the form goes before the
      // body does.
      auto form = ParseMultipart(req.Header.Get("Content-Type"), req.Body);
      if (!form) return fail(400, "multipart/form-data erwartet: " + form.error().message());
      auto edit_req = editRequest(*form);
      if (!edit_req) return fail(400, edit_req.error().message());
      if (auto st = checkImageCount(edit_req->n); !st) return fail(400, st.error().message());
      if (form->HasFile("mask") || !edit) {
        auto checked = decodeImages(edit_req->images);
        if (!checked) return fail(400, checked.error().message());
      } else {
        asJSON = std::move(*edit_req);
      }
    }
    // The engine gets the body byte for byte as the client sent it.
    if (!asJSON) return proxy(req, res);

    // The generations handler reads the same request with a JSON body; the
    // form's bytes are not needed any more, and the images only as JSON.
    base::FreeString(req.Body);
    req.Body = encodeOpenAIRequest(*asJSON);
    asJSON.reset();
    req.Header.Del("Content-Type");
    req.Header.Del("Content-Length");
    req.Header.Add("Content-Type", "application/json");
    req.Header.Add("Content-Length", std::to_string(req.Body.size()));
    generations(req, res);
  };
}

}  // namespace server
