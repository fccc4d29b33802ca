/*
 * Exercises CatalogRows and in_table_order. CatalogRows reads catalog result cells by column name
 * through a callback. in_table_order groups per-table items under the tables that were asked for.
 * The cell function here reads a nested vector and treats a short row and a null cell alike. The
 * tests cover name lookup, null versus empty text, strict integer parsing, and grouping in the
 * requested table order.
 */
#include "lumvex/core/driver_support/catalog_rows.hpp"

#include <gtest/gtest.h>

using namespace lumvex;
using namespace lumvex::driver_support;

namespace {

using Cells = std::vector<std::vector<std::optional<std::string>>>;

// Callback given to CatalogRows: it returns no value when the column is past the row's end or the
// cell is null.
std::optional<std::string_view> cell(const void* result, std::size_t row, std::size_t column) {
  const auto& r = (*static_cast<const Cells*>(result))[row];
  if (column >= r.size() || !r[column]) return std::nullopt;
  return std::string_view(*r[column]);
}

TEST(CatalogRows, reads_cells_by_name_with_null_and_missing_alike) {
  const Cells cells{{"t1", "12", std::nullopt, "x"}, {"t2", "-3", "", "y"}, {"t3"}};
  // The column names are listed in order, and name appears twice to show which position a lookup
  // uses.
  const CatalogRows rows(&cells, cells.size(), {"name", "n", "maybe", "name"}, cell);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.text(0, "name"), "t1");  // the first of two equal names
  EXPECT_EQ(rows.opt_text(0, "maybe"), std::nullopt);
  EXPECT_EQ(rows.opt_text(1, "maybe"), std::optional<std::string>(""));
  EXPECT_EQ(rows.opt_text(0, "absent"), std::nullopt);
  // text turns a missing value into an empty string, while opt_text keeps the absence.
  EXPECT_EQ(rows.text(0, "absent"), "");
  EXPECT_EQ(rows.opt_text(2, "n"), std::nullopt);  // a short row
  // A row index past the given count yields no value, so reading never goes beyond the rows.
  EXPECT_EQ(rows.opt_text(3, "name"), std::nullopt);
  EXPECT_EQ(rows.opt_int(0, "n"), 12);
  EXPECT_EQ(rows.opt_int(1, "n"), -3);
  // Only plain decimal digits that fit in a signed 64-bit value parse; the last entry is one more
  // than the largest such value.
  for (const char* bad : {"", " 1", "1 ", "+1", "1.5", "0x10", "9223372036854775808"}) {
    const Cells one{{bad}};
    EXPECT_EQ(CatalogRows(&one, 1, {"n"}, cell).opt_int(0, "n"), std::nullopt) << bad;
  }
}

TEST(CatalogRows, items_come_in_the_order_of_the_asked_tables) {
  std::vector<std::pair<std::string, int>> rows{{"b", 1}, {"a", 2}, {"b", 3}, {"other", 4}};
  // Rows arrive as table and item pairs in any order. Tables not asked for are dropped, items keep
  // their arrival order within a table, and an asked table with no rows gets an empty list.
  auto out = in_table_order<int>({"a", "b", "c"}, std::move(rows));
  EXPECT_EQ(out, (TableItems<int>{{"a", {2}}, {"b", {1, 3}}, {"c", {}}}));
}

}  // namespace
