// Numbers written into SQL or bound as values read the same under a decimal-comma locale.
#include <clocale>
#include <string>

#include "literals.hpp"
#include "sqlite_test_support.hpp"

namespace lumvex::sqlite {
namespace {
using testing::RawDb;
using testing::SqliteTest;

// Switches the whole process to a decimal-comma locale for each test and restores the previous one
// afterwards. A test is skipped where the locale is missing.
class DecimalCommaLocale : public SqliteTest {
 protected:
  void SetUp() override {
    // The name is copied because the pointer setlocale returns may be overwritten by its next
    // call.
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not available";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(DecimalCommaLocale, filter_and_cell_literals_keep_the_decimal_point) {
  // These Real filter cases accept only a decimal point: 1,5 is quoted, and 1e999 stays bare even
  // though it overflows a double.
  struct Case {
    JsonValue value;
    const char* literal;
  } cases[] = {
      {JsonValue::string("1.5"), "1.5"},
      {JsonValue::string("+2.5e3"), "+2.5e3"},
      {JsonValue::string("-.25"), "-.25"},
      {JsonValue::string("1e999"), "1e999"},
      {JsonValue::string("1,5"), "'1,5'"},
      {JsonValue::string("+-1"), "'+-1'"},
      {JsonValue::string("1.5e"), "'1.5e'"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_filter_literal(Affinity::Real, c.value), c.literal) << c.literal;
  EXPECT_EQ(render_cell_literal(CellValue::real(1234.5)), "1234.5");
  EXPECT_EQ(render_cell_literal(CellValue::real(1.5e-7)), "0.00000015");
  EXPECT_EQ(render_cell_literal(CellValue::real(2.5e20)), "250000000000000000000");
}

TEST_F(DecimalCommaLocale, fractional_numbers_are_bound_as_reals) {
  const std::string path = dir.file("locale.db");
  RawDb(path).exec("CREATE TABLE m(k INTEGER PRIMARY KEY, v)");
  auto driver = open(path);
  ASSERT_TRUE(driver);
  RowValues row;
  row.push_back({"k", JsonValue::number_text("1")});
  row.push_back({"v", JsonValue::number_text("1.5")});
  ASSERT_TRUE(run(driver->insert_row("main", "m", row)));
  // typeof real and a product of 3.0 show that 1.5 was bound as a double, not as text or a
  // truncated integer.
  EXPECT_EQ(RawDb(path).column("SELECT typeof(v) || ':' || (v * 2) FROM m"), "real:3.0");
}

}  // namespace
}  // namespace lumvex::sqlite
