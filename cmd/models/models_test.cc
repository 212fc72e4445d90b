/*
 * Checks the exact text of aligned tables and of the size and files cells, including empty cells,
 * unknown values and characters of several bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models.h"
#include "table.h"

namespace modelstool {
namespace {

TEST(Table, PadsEachColumnButTheLastByCodePoints) {
  Table t(2);
  t.Line("ID\tEN\tNAME");
  t.Line("──────\t──\t────");
  t.Line("a\t✓\tFirst model");
  t.Line("longer-id\t \tÜber\tlänger");  // a wider id widens its column; an extra cell joins a column of its own
  // "longer-id" sets the first column to 9 + 2 = 11. "First model" ends its line and so does not
  // widen the third column, which leaves "Über" with just two spaces after it.
  EXPECT_EQ(t.String(),
            "ID         EN  NAME\n"
            "──────     ──  ────\n"
            "a          ✓   First model\n"
            "longer-id      Über  länger\n");
}

TEST(Table, EmptyCellsAndNoLines) {
  EXPECT_EQ(Table(2).String(), "");
  Table t(1);
  // The empty first cell is padded to 3 + 1 = 4 spaces.
  t.Line("\tx");
  t.Line("abc\t");
  EXPECT_EQ(t.String(), "    x\nabc \n");
}

TEST(ListCells, SizeAndFiles) {
  struct {
    double gb;
    const char* want;
  } sizes[] = {{0, "    ?"},     {-1, "    ?"},     {6.7, "  6.7"},    {5.23, "  5.2"},
               {17.26, " 17.3"}, {123.45, "123.5"}, {1234.5, "1234.5"}};
  for (const auto& c : sizes)
    EXPECT_EQ(sizeCell(c.gb), c.want) << c.gb;

  struct {
    int present, count;
    const char* want;
  } files[] = {{3, 3, "✓ 3/3"}, {1, 3, "~ 1/3"}, {0, 2, "  0/2"}, {10, 12, "~ 10/12"}};
  for (const auto& c : files) {
    modelmanager::ModelStatus st;
    st.PresentCount = c.present;
    st.FileCount = c.count;
    EXPECT_EQ(filesCell(st), c.want);
  }
  EXPECT_EQ(filesCell(base::Error("model \"x\" not found in config")), "?");
}

}  // namespace
}  // namespace modelstool
