/*
 * Parses and writes JSON under the rules the header sets, and holds the non-template half of
 * JsonReader. Incoming text passes a nesting check before the nlohmann parser sees it, and parser
 * exceptions become Error values. Outgoing trees are dumped and then escaped as finished text. The
 * Decode overloads check a value's type before they assign, so a refused value leaves the field as
 * it was, and they report through Fail, which keeps the first problem.
 */
#include "base/json.h"

#include <cmath>

#include "base/strings.h"

namespace base {
namespace {

constexpr int kMaxDepth = 1000;

// depthOK scans the text once, outside strings, so that a hostile document of
// many open brackets is refused before the parser builds anything.
bool depthOK(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth 1000 still passes; the 1001st open bracket is refused.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      // Unbalanced brackets are not judged here; the parser reports them.
      depth--;
    }
  }
  return true;
}

std::string cleanWhat(const char* what) {
  std::string_view w(what);
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep only the text.
  if (!w.empty() && w[0] == '[') {
    size_t end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  // The parser quotes the bytes it read last; a broken settings file may hold
  // a token there, so that part never reaches a message.
  size_t lastRead = w.find("; last read: ");
  if (lastRead != std::string_view::npos) w = w.substr(0, lastRead);
  // Returns a copy, because w views memory that belongs to the exception.
  return std::string(w);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  if (!depthOK(text)) return Error("invalid JSON: exceeded max depth", ErrorKind::Invalid);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error("invalid JSON: " + cleanWhat(e.what()), ErrorKind::Invalid);
  }
}

std::string WriteJSON(const Json& j, WriteOptions opt) {
  // The replace handler matters: with the default one, dump throws on invalid UTF-8. Non-ASCII
  // text is left as UTF-8, so the line separators still reach EscapeJSONText as raw bytes.
  return EscapeJSONText(j.dump(opt.indent, ' ', false, Json::error_handler_t::replace), opt.escapeHTML);
}

std::string EscapeJSONText(std::string_view raw, bool escapeHTML) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  // "<", ">", "&" and the two line separators only occur inside strings in
  // JSON text, so replacing them byte-wise is safe.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (escapeHTML && c == '<') {
      out += "\\u003c";
    } else if (escapeHTML && c == '>') {
      out += "\\u003e";
    } else if (escapeHTML && c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes (E2 80 A8 or A9); the loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Json JsonFloat(double v) {
  // Below 1e15 a whole double converts to long long exactly, so 8.0 is stored as 8 and written
  // without ".0", while 8.5 and 1e15 stay floats. The finite check keeps NaN and infinities away
  // from the cast.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return Json(static_cast<long long>(v));
  }
  return Json(v);
}

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

void PutOmit(Json& obj, std::string_view key, const std::string& v) {
  if (!v.empty()) obj[std::string(key)] = v;
}
// Pass text as a std::string: a string literal would convert to bool and pick this overload.
void PutOmit(Json& obj, std::string_view key, bool v) {
  if (v) obj[std::string(key)] = true;
}
void PutOmit(Json& obj, std::string_view key, long long v) {
  if (v != 0) obj[std::string(key)] = v;
}
void PutOmitFloat(Json& obj, std::string_view key, double v) {
  if (v != 0) obj[std::string(key)] = JsonFloat(v);
}

// The pointer leads into the document itself, so it is good only while that document lives
// unchanged.
const Json* JsonReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(std::string(key));
  if (it != obj_.end()) return &it.value();
  for (auto i = obj_.begin(); i != obj_.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

// For a string found at cfg.port where an integer is wanted, the text reads "json: cannot
// unmarshal string into field cfg.port of type int64".
void JsonReader::typeError(const Json& v, std::string_view want, const std::string& path) {
  Fail(Errorf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v), path, want));
}

void JsonReader::Decode(const Json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return typeError(v, "string", path);
  out = v.get<std::string>();
}

void JsonReader::Decode(const Json& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return typeError(v, "bool", path);
  out = v.get<bool>();
}

void JsonReader::Decode(const Json& v, long long& out, const std::string& path) {
  // is_number_integer() holds for unsigned numbers too, which would wrap.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<long long>();
    return;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast.
    if (u > static_cast<unsigned long long>(INT64_MAX)) {
      return Fail(Errorf("json: cannot unmarshal number {} into field {} of type int64", u, path));
    }
    out = static_cast<long long>(u);
    return;
  }
  // A number written with a fraction or exponent is refused even when it is whole, such as 3.0.
  if (v.is_number_float()) {
    return Fail(Errorf("json: cannot unmarshal number {} into field {} of type int64", v.dump(), path));
  }
  typeError(v, "int64", path);
}

void JsonReader::Decode(const Json& v, int& out, const std::string& path) {
  long long x = 0;
  Decode(v, x, path);
  // Without this check a failed read would go on to store x's initial 0 in out.
  if (failed()) return;
  // 3000000000 fits the long long read above but is refused here instead of being cut to 32 bits.
  if (x < INT32_MIN || x > INT32_MAX) {
    return Fail(Errorf("json: cannot unmarshal number {} into field {} of type int", x, path));
  }
  out = static_cast<int>(x);
}

void JsonReader::Decode(const Json& v, double& out, const std::string& path) {
  // Integers are accepted too, so 8 reads as 8.0; very large ones are rounded to the nearest
  // double.
  if (!v.is_number()) return typeError(v, "float64", path);
  out = v.get<double>();
}

}  // namespace base
