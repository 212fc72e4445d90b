// A small multipart/form-data parser over a body held in memory. The edits
// route keeps the raw body for a byte-identical forward to the engine, so the
// parsed form only points into that body and copies nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace server {

// One part of the form; data points into the parsed body.
struct FormPart {
  std::string name;         // the form field name
  std::string filename;     // as the client sent it; never used as a path
  std::string contentType;  // the part's Content-Type header, if any
  std::string_view data;
  bool isFile = false;  // the part named a file name
};

class MultipartForm {
 public:
  // Value gives the first text value of a field, "" when there is none.
  std::string_view Value(std::string_view name) const;
  // Files gives the file parts of a field in form order.
  std::vector<const FormPart*> Files(std::string_view name) const;
  bool HasFile(std::string_view name) const;
  const std::vector<FormPart>& Parts() const { return parts_; }

 private:
  friend base::Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body);
  std::vector<FormPart> parts_;
};

// Limits against bodies built to exhaust memory with tiny parts or endless
// part headers.
inline constexpr size_t kMaxFormParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 16 << 10;

// ParseMultipart reads a multipart/form-data body with the boundary named by
// contentType. The body must outlive the form.
base::Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body);
// A temporary body would leave the form pointing at freed memory.
base::Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string&& body) = delete;

}  // namespace server
