#include "openaiclient/errortext.h"

#include "base/json.h"
#include "base/strings.h"

namespace openaiclient {

namespace {

// isCode: a single word of letters, digits, "_", "-" and "." that names a
// kind of failure rather than describing it.
bool isCode(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!word) return false;
  }
  return true;
}

}  // namespace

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
      if (err->is_string() && !err->get<std::string>().empty()) {
        // The engine's exceptions come as {"error":"server_error","message":"<cause>"}.
        const base::Json* msg = top.Find("message");
        if (isCode(err->get<std::string>()) && msg != nullptr && msg->is_string() && !msg->get<std::string>().empty()) {
          return msg->get<std::string>();
        }
        return err->get<std::string>();
      }
    }
  }
  return std::string(base::TrimSpace(body));
}

}  // namespace openaiclient
