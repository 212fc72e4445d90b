/*
 * Aligns tab-separated lines in two passes: the first finds the column widths over all rows, the
 * second writes the padded cells.
 */
#include "table.h"

#include "base/strings.h"

namespace modelstool {

size_t runeCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;  // continuation bytes add nothing
  return n;
}

void Table::Line(const std::string& text) {
  rows_.push_back(base::Split(text, "\t"));
}

std::string Table::String() const {
  std::vector<size_t> widths;
  for (const auto& cells : rows_) {
    for (size_t i = 0; i + 1 < cells.size(); i++) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], runeCount(cells[i]));
    }
  }
  std::string out;
  for (const auto& cells : rows_) {
    for (size_t i = 0; i < cells.size(); i++) {
      out += cells[i];
      // Cannot go below zero: the first pass saw this same cell, so widths[i] is at least its
      // count. Width 9, padding 2 and "ID" give 9 spaces.
      if (i + 1 < cells.size()) out.append(widths[i] + padding_ - runeCount(cells[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace modelstool
