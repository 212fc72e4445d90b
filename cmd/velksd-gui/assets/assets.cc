/*
 * Finds page files by request path and reports a table that cannot serve a page, telling an empty
 * table from one that only lacks index.html.
 */
#include "assets/assets.h"

#include <fmt/format.h>

namespace gui::assets {

const Asset* Table::Find(std::string_view path) const {
  // Strips every leading slash, so "//index.html" also finds index.html.
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const Asset& a : items_) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

base::Status Check(const Table& table, std::string_view folder) {
  if (table.empty()) {
    return base::Errorf("{}: keine Seite eingebettet (frontend/ war beim Bauen nicht da)", folder);
  }
  if (table.Find("index.html") == nullptr) return base::Errorf("{}: index.html fehlt", folder);
  return base::Ok();
}

}  // namespace gui::assets
