/*
 * Runs the JSON writer, reader and record helpers under a German locale, whose decimal separator
 * is a comma, to check that number text keeps the point. A fixture switches the process locale for
 * each test and restores it afterwards. Tests are skipped where the locale is not installed.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/record.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/records/stored.hpp"

namespace lumvex {
namespace {

// Switches the whole process to a decimal-comma locale for one test.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* current = std::setlocale(LC_ALL, nullptr);
    // setlocale returns a pointer to storage that the next call may overwrite, so the name is
    // copied before switching.
    saved_ = current ? current : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not available";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(DecimalCommaLocale, numbers_read_and_write_with_a_decimal_point) {
  const std::pair<double, std::string_view> written[] = {
      {1.5, "1.5"}, {2.0, "2.0"}, {-0.25, "-0.25"}, {1.5e-7, "1.5e-7"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [d, text] : written) {
    std::string out;
    JsonWriter w(out);
    w.value(d);
    EXPECT_EQ(out, text);
    auto back = json::read_text<double>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, d) << text;
  }
  // A comma is never read as a decimal separator, even in this locale.
  EXPECT_FALSE(json::read_text<double>("1,5"));
  EXPECT_EQ(json::read_text<std::uint32_t>("2.5").error().text(), "invalid type: floating point `2.5`, expected u32");
}

TEST_F(DecimalCommaLocale, records_and_cells_keep_the_point) {
  auto graph = read_graph_state_json(R"({"node_positions":{"t":{"x":1.25,"y":-3.5}},"viewport":{"x":0.5,"y":1,"zoom":0.75}})");
  ASSERT_TRUE(graph) << graph.error().message();
  EXPECT_EQ(graph->node_positions.at("t").x, 1.25);
  EXPECT_EQ(json::write_text(*graph),
            R"({"node_positions":{"t":{"x":1.25,"y":-3.5}},"viewport":{"x":0.5,"y":1.0,"zoom":0.75}})");
  auto cell = cell_value_to_value(CellValue::real(1234.5));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->number(), "1234.5");
  EXPECT_EQ(perf_cell_text(CellValue::real(0.5)), "0.5");
  EXPECT_EQ(json_found_float(1.5), "floating point `1.5`");
}

}  // namespace
}  // namespace lumvex
