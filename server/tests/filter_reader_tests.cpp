// The table filter reader as the data routes receive it: the object form's operator
// spellings, the members it needs, and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumvex/core/records/requests.hpp"

namespace lumvex {
namespace {

TEST(FilterReader, ObjectFormEdgeCases) {
  struct Case {
    std::string text;
    std::optional<FilterOperator> op;  // none: refused
  };
  const Case cases[] = {
      {R"([{"column":"a","operator":"LIKE","value":"%x%"}])", FilterOperator::Like},
      {R"([{"column":"a","operator":{"LIKE":null},"value":"%x%"}])", FilterOperator::Like},
      {R"([{"column":"a","operator":{"LIKE":{}},"value":"%x%"}])", std::nullopt},
      {R"([{"column":"a","operator":{"LIKE":true},"value":"%x%"}])", std::nullopt},
      {R"([{"column":"a","operator":{"LIKE":null,"IN":null},"value":"%x%"}])", std::nullopt},
      {R"([{"column":"a","operator":{},"value":1}])", std::nullopt},
      {R"([{"column":"a","operator":"like","value":"%x%"}])", std::nullopt},
      {R"([{"column":"a","operator":"<>","value":1}])", std::nullopt},
      {R"([{"column":"a","operator":"IS NULL"}])", std::nullopt},
      {R"([{"column":"a","operator":"IS NULL","value":null}])", FilterOperator::IsNull},
      {R"([{"column":"a","operator":"=","value":1,"later":{"x":[1]}}])", FilterOperator::Eq},
      {R"([{"column":"a","column":"b","operator":"=","value":1}])", std::nullopt},
      {R"([{"operator":"=","value":1}])", std::nullopt},
      {R"([{"column":null,"operator":"=","value":1}])", std::nullopt},
      // The positional form takes the same operator spellings.
      {R"([["a",{"LIKE":null},"%x%"]])", FilterOperator::Like},
      {R"([["a",{"LIKE":{}},"%x%"]])", std::nullopt},
      {R"([["a",{"LIKE":[]},"%x%"]])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_filter_list(c.text);
    if (!c.op) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().op, *c.op) << c.text;
  }
}

}  // namespace
}  // namespace lumvex
