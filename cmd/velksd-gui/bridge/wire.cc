#include "bridge/wire.h"

#include "base/strings.h"

namespace gui::bridge {
namespace {

struct callFields {
  base::Json id;
  std::string method;
  base::Json args;
};

void ReadFields(base::JsonReader& r, callFields& c) {
  r.Field("id", c.id);
  r.Field("method", c.method);
  r.Field("args", c.args);
}

}  // namespace

base::Result<Call> ParseCall(std::string_view text, base::Json* id) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Wrap(doc.error(), "bridge call");
  // The page numbers its calls and matches answers by that number; an id of
  // another kind could never be matched, so it is refused and not echoed.
  if (id != nullptr && doc->is_object()) {
    const base::Json* v = base::JsonReader(*doc, "call").Find("id");
    if (v != nullptr && v->is_number()) *id = *v;
  }
  callFields f;
  if (auto st = base::DecodeRecord(*doc, f, "call"); !st) return base::Wrap(st.error(), "bridge call");
  if (f.id.is_null()) return base::Error("bridge call: no id", base::ErrorKind::Invalid);
  if (!f.id.is_number()) {
    return base::Errorf("bridge call: id must be a number, not {}", base::JsonTypeName(f.id));
  }
  if (f.method.empty()) return base::Error("bridge call: no method named", base::ErrorKind::Invalid);
  Call c{f.id, f.method, base::Json::array()};
  if (!f.args.is_null()) {
    if (!f.args.is_array()) {
      return base::Errorf("{}: args must be a list, not {}", f.method, base::JsonTypeName(f.args));
    }
    c.args = std::move(f.args);
  }
  return c;
}

std::string OkAnswer(const base::Json& id, const base::Json& result) {
  base::Json a = base::Json::object();
  a["id"] = id;
  a["ok"] = true;
  a["result"] = result;
  return base::WriteJSON(a);
}

std::string ErrorAnswer(const base::Json& id, std::string_view message) {
  base::Json a = base::Json::object();
  a["id"] = id;
  a["ok"] = false;
  // Messages quote what the call sent, which may be megabytes.
  a["error"] = base::Shorten(message, kMaxErrorBytes);
  return base::WriteJSON(a);
}

std::string EventMessage(std::string_view name, const std::optional<base::Json>& payload) {
  base::Json e = base::Json::object();
  e["event"] = std::string(name);
  if (payload) e["payload"] = *payload;
  return base::WriteJSON(e);
}

}  // namespace gui::bridge
