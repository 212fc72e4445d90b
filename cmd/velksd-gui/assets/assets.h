// The page's files, compiled into the program by the build (see
// cmake/assets.cmake): each file of a folder with its path relative to the
// folder, its MIME type and its bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace gui::assets {

struct Asset {
  std::string_view path;  // "index.html", "assets/app.js"
  std::string_view mime;  // "text/html; charset=utf-8"
  std::string_view data;
};

class Table {
 public:
  constexpr Table() = default;
  template <size_t N>
  constexpr explicit Table(const Asset (&items)[N]) : items_(items) {}

  std::span<const Asset> items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // Find gives the file for a request path: a leading "/" is ignored, and ""
  // or "/" name index.html. nullptr when the table has no such file.
  const Asset* Find(std::string_view path) const;

 private:
  std::span<const Asset> items_;
};

// Check tells whether the table holds a page (index.html); the error names
// the folder and what is missing.
base::Status Check(const Table& table, std::string_view folder);

// The page of the control panel: every file of frontend/dist.
const Table& FrontendAssets();

}  // namespace gui::assets
