// POST /v1/images/edits: an edit-capable model without a mask runs the form
// through the generations handler; with a mask, or for other models, the
// unchanged request goes to the engine's own edits route.
#include <fmt/format.h>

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
             const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") return proxy(req, res);
    auto fail = [&](int status, const std::string& message) {
      applyCORS(req, res);
      base::Logf("openai-edit: {}", message);
      writeAPIError(res, status, message);
    };
    if (http::BodyTooLarge(req) || req.body.size() > kMaxImageBody)
      return fail(413, fmt::format("Auftrag ist groesser als {} MB", kMaxImageBody >> 20));
    auto form = ParseMultipart(req.get_header_value("Content-Type"), req.body);
    if (!form) return fail(400, "multipart/form-data erwartet: " + form.error().message());
    auto edit_req = editRequest(*form);
    if (!edit_req) return fail(400, edit_req.error().message());

    if (form->HasFile("mask") || !edit) {
      auto checked = decodeImages(edit_req->images);
      if (!checked) return fail(400, checked.error().message());
      // The engine gets the body byte for byte as the client sent it.
      return proxy(req, res);
    }

    httplib::Request inner;
    inner.method = req.method;
    inner.path = req.path;
    inner.target = req.target;
    inner.version = req.version;
    inner.headers = req.headers;
    inner.params = req.params;
    inner.remote_addr = req.remote_addr;
    inner.remote_port = req.remote_port;
    inner.local_addr = req.local_addr;
    inner.local_port = req.local_port;
    inner.ranges = req.ranges;
    inner.body = encodeOpenAIRequest(*edit_req);
    edit_req->images.clear();
    edit_req->images.shrink_to_fit();
    inner.headers.erase("Content-Type");
    inner.headers.erase("Content-Length");
    inner.headers.emplace("Content-Type", "application/json");
    inner.headers.emplace("Content-Length", std::to_string(inner.body.size()));
    generations(inner, res);
  };
}

}  // namespace server
