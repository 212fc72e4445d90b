// The JSON rules of the system, in one place.
//
// Writing: keys in the order the record puts them, "<", ">", "&", U+2028 and
// U+2029 escaped unless a caller asks otherwise, shortest floats (8, not 8.0),
// invalid UTF-8 replaced with U+FFFD. Reading: unknown keys ignored, a key
// matched exactly or else case-insensitively, null leaves a field unchanged, a
// wrong type is an error.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace base {

using Json = nlohmann::ordered_json;

struct WriteOptions {
  int indent = -1;         // -1: compact; n: n blanks per level
  bool escapeHTML = true;  // \u003c \u003e \u0026
};

// ParseJSON decodes a document; deeper nesting than 1000 levels, trailing
// data and invalid UTF-8 are errors.
Result<Json> ParseJSON(std::string_view text);

std::string WriteJSON(const Json& j, WriteOptions opt = {});

// EscapeJSONText applies the writing rule for "<", ">", "&" (when escapeHTML)
// and U+2028, U+2029 to JSON text that was produced by other means.
std::string EscapeJSONText(std::string_view json, bool escapeHTML = true);

// ParseJSONLarge is ParseJSON for documents that carry large strings (base64
// images): long string values of plain printable ASCII are lifted out before
// the parser runs, whose byte-wise lexer would cost ~15 ms a megabyte.
Result<Json> ParseJSONLarge(std::string_view text);

// LargeJSON keeps those lifted strings in the parsed text instead of copying
// them into the tree: Text reads a string value either way. The text must
// outlive the LargeJSON.
class LargeJSON {
 public:
  static Result<LargeJSON> Parse(std::string_view text);
  Json& doc() { return doc_; }
  // Text gives the value of a string node, a view into the text for a lifted
  // one; nullopt for other nodes.
  std::optional<std::string_view> Text(const Json& j) const;
  // Take gives the tree with every lifted string copied into place.
  Json Take() &&;

 private:
  std::optional<size_t> liftedIndex(const Json& j) const;
  void restore(Json& j) const;

  Json doc_;
  std::string tag_;
  std::vector<std::string_view> lifted_;
};

// AppendJSONString appends s as a JSON string written by the rules above;
// plain texts such as base64 are copied without a detour through Json.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
// PlainJSONText tells whether s can stand between the quotes of a JSON string
// as it is: printable ASCII without '"' and '\\' (nor "<", ">", "&" with
// escapeHTML).
bool PlainJSONText(std::string_view s, bool escapeHTML = true);

// JsonFloat stores a float so that it is written in its shortest form.
Json JsonFloat(double v);

// TypeName gives the JSON type word of a value ("string", "number", ...).
std::string JsonTypeName(const Json& j);

// Writing records: Put* append a member; PutOmit* leave it out when empty.
inline void Put(Json& obj, std::string_view key, Json v) {
  obj[std::string(key)] = std::move(v);
}
void PutOmit(Json& obj, std::string_view key, const std::string& v);
void PutOmit(Json& obj, std::string_view key, bool v);
void PutOmit(Json& obj, std::string_view key, long long v);
void PutOmitFloat(Json& obj, std::string_view key, double v);

class JsonReader;

// A record type T is read by a free function `void ReadFields(JsonReader&, T&)`
// found by argument-dependent lookup.
template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(ReadFields(std::declval<JsonReader&>(), std::declval<T&>()))>>
    : std::true_type {};

// JsonReader reads the members of one JSON object into fields. The first
// problem is kept; later calls do nothing once a problem is recorded.
class JsonReader {
 public:
  JsonReader(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // Find gives the member for key: exact match first, else the first member
  // whose name equals it without regard to ASCII case; nullptr when absent.
  const Json* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  template <typename T>
  void Field(std::string_view key, T& out) {
    if (failed()) return;
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    Decode(*v, out, join(key));
  }

  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::string& path() const { return path_; }

  void Decode(const Json& v, std::string& out, const std::string& path);
  void Decode(const Json& v, bool& out, const std::string& path);
  void Decode(const Json& v, long long& out, const std::string& path);
  void Decode(const Json& v, int& out, const std::string& path);
  void Decode(const Json& v, double& out, const std::string& path);
  void Decode(const Json& v, Json& out, const std::string&) { out = v; }
  template <typename T>
  void Decode(const Json& v, std::vector<T>& out, const std::string& path) {
    if (!v.is_array()) return typeError(v, "array", path);
    std::vector<T> items;
    for (size_t i = 0; i < v.size() && !failed(); i++) {
      T item{};
      if (!v[i].is_null()) Decode(v[i], item, path);
      items.push_back(std::move(item));
    }
    if (!failed()) out = std::move(items);
  }
  template <typename T>
  void Decode(const Json& v, std::map<std::string, T>& out, const std::string& path) {
    if (!v.is_object()) return typeError(v, "object", path);
    std::map<std::string, T> items;
    for (auto it = v.begin(); it != v.end() && !failed(); ++it) {
      T item{};
      if (!it.value().is_null()) Decode(it.value(), item, path);
      items[it.key()] = std::move(item);
    }
    if (!failed()) out = std::move(items);
  }
  template <typename T>
  void Decode(const Json& v, std::optional<T>& out, const std::string& path) {
    T item = out.value_or(T{});
    Decode(v, item, path);
    if (!failed()) out = std::move(item);
  }
  template <typename T, std::enable_if_t<IsRecord<T>::value, int> = 0>
  void Decode(const Json& v, T& out, const std::string& path) {
    if (!v.is_object()) return typeError(v, "object", path);
    JsonReader sub(v, path);
    ReadFields(sub, out);
    if (sub.failed()) Fail(*sub.error());
  }

 private:
  std::string join(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void typeError(const Json& v, std::string_view want, const std::string& path);

  const Json& obj_;
  std::string path_;
  std::optional<Error> error_;
};

// DecodeRecord reads a whole document into a record; the document must be a
// JSON object. name is the record's type name used in error texts.
template <typename T>
Status DecodeRecord(const Json& doc, T& out, std::string_view name) {
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", JsonTypeName(doc), name);
  }
  JsonReader r(doc, std::string(name));
  ReadFields(r, out);
  if (r.failed()) return *r.error();
  return Ok();
}

template <typename T>
Status DecodeRecord(std::string_view text, T& out, std::string_view name) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  return DecodeRecord(*doc, out, name);
}

}  // namespace base
