// Marking of the base64 media inside JSON answers. The answer is read with a
// small parser of our own because numbers must come back exactly as they
// were received, which a parser that converts them cannot promise.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "provenance/provenance.h"

namespace provenance {
namespace {

// Bounds the recursion of the parser, and so that of walk and writeValue over the parsed tree. The
// answer's own object counts as level 1: its members are read at depth 1, an array in one of them
// is level 2, and level 1001 is refused.
constexpr int kMaxDepth = 1000;

struct jsonMember;

// Which field counts depends on kind: text for strings, numbers and literals, items for arrays,
// members for objects. A default value is Null with an empty text, which writeValue would write as
// nothing; the parser fills in the word.
struct jsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // a text decoded; a number or literal as received
  std::vector<jsonValue> items;
  std::vector<jsonMember> members;  // sorted by name, last duplicate kept
};

struct jsonMember {
  std::string name;
  jsonValue value;
};

// sortMembers orders members by name in byte order; of duplicate names the
// last one wins, as when the object is read into a map.
template <typename T>
void sortMembers(std::vector<T>& members) {
  // The sort must be stable: duplicates stay in the order received, so the loop can drop each one
  // that has an equal name right behind it. The names b, a, b become a, b, b and then a and the
  // second b.
  std::stable_sort(members.begin(), members.end(), [](const T& a, const T& b) { return a.name < b.name; });
  std::vector<T> out;
  out.reserve(members.size());
  for (size_t i = 0; i < members.size(); i++) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    out.push_back(std::move(members[i]));
  }
  members = std::move(out);
}

// Expects a code point up to 0x10FFFF that is no surrogate, which escape makes sure of. For 0xE9
// the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// parser reads JSON text; with a null output a value is only checked.
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool atEnd() {
    space();
    return pos_ == s_.size();
  }
  bool consume(char c) {
    space();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    pos_++;
    return true;
  }
  // depth is the number of containers around the value. After false the position and the output
  // are left half-way, so the caller has to give up.
  bool value(jsonValue* out, int depth) {
    space();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        if (out) out->kind = jsonValue::Kind::String;
        return string(out ? &out->text : nullptr);
      case 't':
        return literal(out, "true", jsonValue::Kind::Bool);
      case 'f':
        return literal(out, "false", jsonValue::Kind::Bool);
      case 'n':
        return literal(out, "null", jsonValue::Kind::Null);
      default:
        return number(out);
    }
  }

  bool string(std::string* out) {
    if (!consume('"')) return false;
    for (;;) {
      size_t run = pos_;
      // The cast keeps bytes from 0x80 up, which are negative where char is signed, from passing
      // for control characters.
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) {
        run++;
      }
      if (out) out->append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size() || static_cast<unsigned char>(s_[pos_]) < 0x20) return false;
      if (s_[pos_++] == '"') return true;
      if (!escape(out)) return false;
    }
  }

 private:
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      pos_++;
  }

  bool object(jsonValue* out, int depth) {
    if (depth > kMaxDepth) return false;
    pos_++;
    if (out) out->kind = jsonValue::Kind::Object;
    // An empty object ends here. After a comma the loop insists on another name, so a trailing
    // comma is refused.
    if (consume('}')) return true;
    do {
      std::string key;
      space();
      if (!string(out ? &key : nullptr) || !consume(':')) return false;
      jsonValue v;
      if (!value(out ? &v : nullptr, depth)) return false;
      if (out) out->members.push_back({std::move(key), std::move(v)});
    } while (consume(','));
    if (!consume('}')) return false;
    if (out) sortMembers(out->members);
    return true;
  }

  bool array(jsonValue* out, int depth) {
    if (depth > kMaxDepth) return false;
    pos_++;
    if (out) out->kind = jsonValue::Kind::Array;
    if (consume(']')) return true;
    do {
      jsonValue v;
      if (!value(out ? &v : nullptr, depth)) return false;
      if (out) out->items.push_back(std::move(v));
    } while (consume(','));
    return consume(']');
  }

  bool literal(jsonValue* out, std::string_view word, jsonValue::Kind kind) {
    // Nothing here checks what follows the word; in "truex" the x fails in the caller, which
    // expects a comma, a closing bracket or the end.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    if (out) {
      out->kind = kind;
      out->text = word;
    }
    return true;
  }

  bool digits() {
    size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
      pos_++;
    return pos_ > from;
  }

  bool number(jsonValue* out) {
    size_t from = pos_;
    if (s_[pos_] == '-') pos_++;
    // A leading zero stands alone: for [01] the number ends after the 0, and array then finds a 1
    // where it needs a comma or bracket.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      pos_++;
    } else if (pos_ >= s_.size() || s_[pos_] < '1' || s_[pos_] > '9' || !digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digits()) return false;
    }
    if (out) {
      out->kind = jsonValue::Kind::Number;
      out->text = s_.substr(from, pos_ - from);
    }
    return true;
  }

  bool hex4(uint32_t& v) {
    if (s_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  // escape reads what follows a backslash; a lone surrogate becomes U+FFFD.
  bool escape(std::string* out) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (plain != 0) {
      if (out) *out += plain;
      return true;
    }
    uint32_t r = 0;
    if (!hex4(r)) return false;
    // A high surrogate followed by a low one makes one code point: D83D and DE00 give 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (r >= 0xD800 && r < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
      size_t back = pos_;
      pos_ += 2;
      uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = back;  // the second escape stands on its own
        r = 0xFFFD;
      }
    } else if (r >= 0xD800 && r < 0xE000) {
      r = 0xFFFD;
    }
    if (out) appendUTF8(*out, r);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void writeValue(std::string& out, const jsonValue& v) {
  switch (v.kind) {
    case jsonValue::Kind::String:
      base::AppendJSONString(out, v.text);
      return;
    case jsonValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i > 0) out += ',';
        writeValue(out, v.items[i]);
      }
      out += ']';
      return;
    case jsonValue::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i > 0) out += ',';
        base::AppendJSONString(out, v.members[i].name);
        out += ':';
        writeValue(out, v.members[i].value);
      }
      out += '}';
      return;
    default:
      out += v.text;
      return;
  }
}

// compact copies checked JSON text without the white space between tokens,
// its texts written by the system's rules.
void compact(std::string& dst, std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Only white space outside strings may go. Nested members keep their order and their duplicates,
  // as nothing is parsed into a tree here.
  bool inString = false;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        // Takes the escaped character along so that an escaped quote does not end the string. The
        // index stays in range because the text has been checked: a backslash is never its last
        // byte.
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      inString = c == '"';
    }
  }
  if (!base::ValidUTF8(out)) out = base::SanitizeUTF8(out);
  dst += base::EscapeJSONText(out);
}

template <typename F>
void walk(jsonValue& v, F& step) {
  // step gets the string itself and may replace it; member names are not offered. Members come in
  // sorted order, which decides whose failure is met first within one value.
  switch (v.kind) {
    case jsonValue::Kind::String:
      step(v.text);
      return;
    case jsonValue::Kind::Array:
      for (jsonValue& item : v.items)
        walk(item, step);
      return;
    case jsonValue::Kind::Object:
      for (jsonMember& m : v.members)
        walk(m.value, step);
      return;
    default:
      return;
  }
}

bool isMedia(std::string_view text) {
  // A text of exactly 64 characters is not media, and neither is a data URL, since the match is at
  // the very start. The check reads the base64 text as it is, so other strings are passed over
  // without decoding.
  return text.size() > 64 && (base::StartsWith(text, "iVBORw0K") || base::StartsWith(text, "GkXfo"));
}

// A member of the answer's object, kept as received unless it was searched.
struct rawMember {
  std::string name;
  // Points into the body given to readObject, which must outlive the members.
  std::string_view raw;
  std::optional<jsonValue> walked;  // set for the members searched for media
};

// readObject splits a JSON object into its members with their raw text.
bool readObject(std::string_view body, std::vector<rawMember>& members) {
  parser p(body);
  if (!p.consume('{')) return false;
  if (!p.consume('}')) {
    do {
      std::string key;
      if (!p.string(&key) || !p.consume(':')) return false;
      size_t from = p.pos();
      // The null output checks the value without building it. compact relies on this check, as it
      // walks the raw text without testing it again. The raw text starts right behind the colon
      // and may begin with white space.
      if (!p.value(nullptr, 1)) return false;
      members.push_back({std::move(key), body.substr(from, p.pos() - from), std::nullopt});
    } while (p.consume(','));
    if (!p.consume('}')) return false;
  }
  // Nothing but white space may follow the object. The members are already filled at this point,
  // so they mean nothing after false.
  if (!p.atEnd()) return false;
  sortMembers(members);
  return true;
}

}  // namespace

Marked MarkJSON(std::string_view body, Info info) {
  std::vector<rawMember> members;
  // A body that is no valid object is not an error: it goes back byte for byte.
  if (!readObject(body, members)) return {std::string(body), std::nullopt};

  std::optional<base::Error> kept;
  bool changed = false;
  auto step = [&](std::string& text) {
    if (!isMedia(text)) return;
    Marked m = MarkBase64(text, info);
    if (m.error) {
      // Keeps the first failure only. The text stays as it was, and the search goes on with the
      // other media.
      if (!kept) kept = std::move(m.error);
      return;
    }
    text = std::move(m.data);
    changed = true;
  };
  // The order of these names decides which error is kept: a failure in images wins over one in
  // data or result, wherever they stand in the body. Media in other members are left alone.
  for (std::string_view name : {"images", "data", "result"}) {
    auto it = std::find_if(members.begin(), members.end(), [&](const rawMember& m) { return m.name == name; });
    if (it == members.end()) continue;
    jsonValue v;
    parser p(it->raw);
    if (!p.value(&v, 1)) continue;
    walk(v, step);
    it->walked = std::move(v);
  }
  // Without a marked text the body goes back untouched, even when members were parsed and their
  // media failed.
  if (!changed) return {std::string(body), std::move(kept)};

  std::string out;
  out.reserve(body.size() + body.size() / 8);
  out += '{';
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) out += ',';
    base::AppendJSONString(out, members[i].name);
    out += ':';
    // A searched member is written from its tree, so the names in its nested objects come out
    // sorted too; the others go through compact and keep their inner order.
    if (members[i].walked) {
      writeValue(out, *members[i].walked);
    } else {
      compact(out, members[i].raw);
    }
  }
  out += '}';
  return {std::move(out), std::move(kept)};
}

}  // namespace provenance
