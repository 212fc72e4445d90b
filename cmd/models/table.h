// A column aligner for console tables.
#pragma once

#include <string>
#include <vector>

namespace modelstool {

// Table lines up tab-separated cells: every cell that a tab ends is padded
// with spaces to the width of the widest cell of its column plus padding;
// the last cell of a line is written as it is. Widths count code points, so
// "✓" and "─" are one wide.
class Table {
 public:
  explicit Table(size_t padding) : padding_(padding) {}
  // Line adds one line of cells separated by tabs, without its line break.
  void Line(const std::string& text);
  // String gives the aligned lines, each ending in a line break.
  std::string String() const;

 private:
  size_t padding_;
  std::vector<std::vector<std::string>> rows_;
};

// runeCount gives the number of code points of UTF-8 text.
size_t runeCount(const std::string& s);

}  // namespace modelstool
