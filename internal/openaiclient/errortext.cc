#include "openaiclient/errortext.h"

#include "base/json.h"
#include "base/strings.h"

namespace openaiclient {

std::string ErrorText(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (doc && doc->is_object()) {
    base::JsonReader top(*doc, "");
    if (const base::Json* err = top.Find("error")) {
      if (err->is_object()) {
        base::JsonReader inner(*err, "");
        const base::Json* msg = inner.Find("message");
        if (msg != nullptr && msg->is_string() && !msg->get<std::string>().empty()) return msg->get<std::string>();
      }
      if (err->is_string() && !err->get<std::string>().empty()) return err->get<std::string>();
    }
  }
  return std::string(base::TrimSpace(body));
}

}  // namespace openaiclient
