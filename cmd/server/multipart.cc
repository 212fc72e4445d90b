/*
 * Parses a multipart/form-data body into the fields and files of a MultipartForm. ParseMultipart
 * takes the boundary from the Content-Type, then lets a Scanner cut the body into parts: first
 * must find the opening delimiter before next is called, and next is called until done is true.
 * The same parseMediaType reads both the Content-Type of the request and the Content-Disposition
 * of a part. A malformed header or a body cut short ends the parse with an error, so the caller
 * gets no partly filled form.
 */
#include "multipart.h"

#include <map>
#include <optional>
#include <string>

#include "base/strings.h"

namespace server {
namespace {

bool isTokenChar(char c) {
  // Where char is signed, bytes above 127 are negative and fall under the first test; where it is
  // unsigned, under the second.
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view trimLWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // names in lower case
};

// parseMediaType reads `type; name=value; name="quoted"` as header values of
// Content-Type and Content-Disposition are written. A repeated parameter is
// refused: which of two names or boundaries was meant cannot be told.
base::Result<MediaType> parseMediaType(std::string_view v, std::string_view what) {
  MediaType mt;
  v = trimLWS(v);
  size_t i = 0;
  while (i < v.size() && v[i] != ';')
    i++;
  std::string_view type = trimLWS(v.substr(0, i));
  if (type.empty()) return base::Errorf("multipart: no media type in {}", what);
  // Only the first slash is allowed, so a/b/c is malformed. A type without a slash passes as well,
  // which form-data in Content-Disposition needs.
  size_t slash = type.find('/');
  for (size_t k = 0; k < type.size(); k++) {
    if (!isTokenChar(type[k]) && k != slash) return base::Errorf("multipart: malformed {}", what);
  }
  mt.type = base::ToLower(type);
  while (i < v.size()) {
    i++;  // the ';'
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      i++;
    if (i == v.size()) break;  // a trailing ';' is tolerated
    size_t nameStart = i;
    while (i < v.size() && isTokenChar(v[i]) && v[i] != '=')
      i++;
    std::string name = base::ToLower(v.substr(nameStart, i - nameStart));
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      i++;
    // Refuses a parameter without '=', such as "; name", and an empty one, as in ";;".
    if (name.empty() || i == v.size() || v[i] != '=') return base::Errorf("multipart: malformed {}", what);
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      i++;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      i++;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash stands for the character after it, so "a\"b" is read as a"b and the inner
        // quote does not close the value.
        if (c == '\\' && i < v.size()) c = v[i++];
        value += c;
      }
      if (!closed) return base::Errorf("multipart: malformed {}", what);
    } else {
      size_t valueStart = i;
      while (i < v.size() && isTokenChar(v[i]))
        i++;
      value = std::string(v.substr(valueStart, i - valueStart));
      // An unquoted value must not be empty, while name="" is accepted as an empty one.
      if (value.empty()) return base::Errorf("multipart: malformed {}", what);
    }
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      i++;
    if (i < v.size() && v[i] != ';') return base::Errorf("multipart: malformed {}", what);
    // emplace keeps the first entry and reports false on a repeat; since names are in lower case,
    // Name and name collide.
    if (!mt.params.emplace(name, std::move(value)).second) {
      return base::Errorf("multipart: duplicate parameter {} in {}", base::Quote(name), what);
    }
  }
  return mt;
}

// Scanner walks the body: the first delimiter line, then per part a header
// block and the data up to the next delimiter.
class Scanner {
 public:
  // Only a view of body is kept, so the bytes must outlive the Scanner and the data views that
  // next hands out.
  Scanner(std::string_view body, std::string_view boundary) : body_(body), dash_("--" + std::string(boundary)) {}

  // first finds the first delimiter line (a preamble before it is skipped);
  // false with done() for a form that ends there.
  base::Status first() {
    size_t pos = 0;
    while (pos <= body_.size()) {
      size_t eol = body_.find('\n', pos);
      std::string_view line = body_.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      if (base::StartsWith(line, dash_)) {
        std::string_view rest = line.substr(dash_.size());
        bool cr = !rest.empty() && rest.back() == '\r';
        if (cr) rest.remove_suffix(1);
        if (base::StartsWith(rest, "--")) {
          done_ = true;
          return base::Ok();
        }
        // With boundary b, a line --bc is no delimiter, because the c remains after it; blanks
        // after the boundary are tolerated.
        if (eol != std::string_view::npos && trimLWS(rest).empty()) {
          // The ending of this first line is what next expects before and after later delimiters,
          // so a body with bare newlines works throughout.
          nl_ = cr ? "\r\n" : "\n";
          pos_ = eol + 1;
          return base::Ok();
        }
      }
      if (eol == std::string_view::npos) break;
      pos = eol + 1;
    }
    return base::Error("multipart: no boundary line in body");
  }

  bool done() const { return done_; }

  // next reads one part: its header block and its data.
  base::Status next(std::vector<std::pair<std::string, std::string>>& headers, std::string_view& data) {
    headers.clear();
    size_t headerStart = pos_;
    while (true) {
      size_t eol = body_.find('\n', pos_);
      if (eol == std::string_view::npos) return base::Error("multipart: unexpected end of body in part header");
      // Measured from the start of the block, so many short lines are limited together and not
      // each by itself.
      if (eol - headerStart > kMaxPartHeaderBytes) return base::Error("multipart: part header too large");
      std::string_view line = body_.substr(pos_, eol - pos_);
      pos_ = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the previous field.
        if (headers.empty()) return base::Error("multipart: malformed part header");
        headers.back().second += " ";
        headers.back().second += trimLWS(line);
        continue;
      }
      size_t colon = line.find(':');
      std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
      // A line without a colon has an empty name here; blanks around the name, as in "Name : x",
      // are refused too.
      if (name.empty() || trimLWS(name).size() != name.size()) {
        return base::Error("multipart: malformed part header");
      }
      headers.emplace_back(base::ToLower(name), std::string(trimLWS(line.substr(colon + 1))));
    }
    // The newline before a delimiter belongs to the delimiter: abc\r\n--b gives the data abc.
    std::string delim = nl_ + dash_;
    size_t from = pos_;
    while (true) {
      size_t at = body_.find(delim, from);
      if (at == std::string_view::npos) return base::Error("multipart: unexpected end of body");
      size_t after = at + delim.size();
      std::string_view rest = body_.substr(after);
      if (base::StartsWith(rest, "--")) {
        data = body_.substr(pos_, at - pos_);
        done_ = true;
        return base::Ok();
      }
      // Only blanks may follow a boundary on its line; anything else means
      // the bytes belong to the data.
      size_t k = 0;
      while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t'))
        k++;
      if (rest.substr(k, nl_.size()) == nl_) {
        data = body_.substr(pos_, at - pos_);
        pos_ = after + k + nl_.size();
        return base::Ok();
      }
      // The body stops right after the boundary or in the middle of its \r\n, so it was cut short;
      // treating this as data would hide that.
      if (k == rest.size() || (nl_.size() == 2 && rest.substr(k) == "\r")) {
        return base::Error("multipart: unexpected end of body");
      }
      // pos_ stays at the start of the part, so a boundary look-alike remains inside the data when
      // the search goes on.
      from = at + 1;
    }
  }

 private:
  std::string_view body_;
  std::string dash_;
  std::string nl_ = "\r\n";
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

// The first field of that name wins. A missing field and an empty one both give an empty view.
std::string_view MultipartForm::Value(std::string_view name) const {
  for (const FormPart& p : parts_) {
    if (!p.isFile && p.name == name) return p.data;
  }
  return {};
}

std::vector<const FormPart*> MultipartForm::Files(std::string_view name) const {
  std::vector<const FormPart*> out;
  for (const FormPart& p : parts_) {
    // The pointers lead into parts_, so they are valid only as long as this form is.
    if (p.isFile && p.name == name) out.push_back(&p);
  }
  return out;
}

bool MultipartForm::HasFile(std::string_view name) const {
  for (const FormPart& p : parts_) {
    if (p.isFile && p.name == name) return true;
  }
  return false;
}

base::Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body) {
  if (contentType.empty()) return base::Error("request Content-Type isn't multipart/form-data");
  auto mt = parseMediaType(contentType, "Content-Type");
  if (!mt) return mt.error();
  if (mt->type != "multipart/form-data") return base::Error("request Content-Type isn't multipart/form-data");
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return base::Error("no multipart boundary param in Content-Type");
  if (b->second.size() > 70) return base::Error("multipart: boundary longer than 70 characters");

  MultipartForm form;
  Scanner sc(body, b->second);
  if (auto st = sc.first(); !st) return st.error();
  std::vector<std::pair<std::string, std::string>> headers;
  while (!sc.done()) {
    std::string_view data;
    if (auto st = sc.next(headers, data); !st) return st.error();
    std::optional<std::string> disposition;
    FormPart part;
    part.data = data;
    for (auto& [name, value] : headers) {
      if (name == "content-disposition") {
        if (disposition) return base::Error("multipart: duplicate Content-Disposition header in a part");
        disposition = value;
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    // Parts without a form-data name are not form fields; they are skipped.
    if (!disposition) continue;
    auto cd = parseMediaType(*disposition, "Content-Disposition");
    if (!cd) return cd.error();
    if (cd->type != "form-data") continue;
    auto name = cd->params.find("name");
    if (name == cd->params.end() || name->second.empty()) continue;
    part.name = name->second;
    for (const char* key : {"filename", "filename*"}) {
      auto f = cd->params.find(key);
      // An empty filename leaves the part a plain field, to be found by Value and not by Files.
      // filename is tried first, so filename* counts only when filename is missing or empty.
      if (f != cd->params.end() && !f->second.empty()) {
        part.filename = f->second;
        part.isFile = true;
        break;
      }
    }
    // Checked before adding, so exactly kMaxFormParts fields and files are still accepted.
    if (form.parts_.size() == kMaxFormParts) return base::Errorf("multipart: more than {} parts", kMaxFormParts);
    form.parts_.push_back(std::move(part));
  }
  return form;
}

}  // namespace server
