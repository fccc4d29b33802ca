#include <gtest/gtest.h>

#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

class AutocompleteRoutes : public RouteTest {
 protected:
  std::string connect_shop() {
    auto path = (dir_ / "shop.db").string();
    seed(path,
         "CREATE TABLE customers(id INTEGER PRIMARY KEY, city TEXT);"
         "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER);"
         "CREATE TABLE \"Émile\"(\"Éclat\" TEXT);");
    auto a = call("connect_handler", request("POST", "/api/connect", R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})"));
    return a.data_text("token");
  }
  static std::vector<std::string> list(const Answer& a, std::string_view member) {
    std::vector<std::string> out;
    for (const auto& v : a.json.find("data")->find(member)->as_array()) out.push_back(v.as_string());
    return out;
  }
};

TEST_F(AutocompleteRoutes, prefix_matches_tables_and_columns_in_driver_order) {
  const std::string token = connect_shop();
  auto a = call("autocomplete_handler", request("GET", "/api/autocomplete?prefix=C", "", token));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(list(a, "tables"), (std::vector<std::string>{"customers"}));
  EXPECT_EQ(list(a, "columns"), (std::vector<std::string>{"customers.city", "orders.customer_id"}));

  auto accented = call("autocomplete_handler", request("POST", "/api/autocomplete", R"({"prefix":"é"})", token));
  ASSERT_EQ(accented.res.status, 200u) << accented.res.body;
  EXPECT_EQ(list(accented, "tables"), (std::vector<std::string>{"Émile"}));
  EXPECT_EQ(list(accented, "columns"), (std::vector<std::string>{"Émile.Éclat"}));

  // the query string wins over the body
  auto both = call("autocomplete_handler", request("POST", "/api/autocomplete?prefix=o", R"({"prefix":"c"})", token));
  EXPECT_EQ(list(both, "tables"), (std::vector<std::string>{"orders"}));
}

TEST_F(AutocompleteRoutes, oversized_and_malformed_inputs_are_refused) {
  const std::string token = connect_shop();
  auto long_prefix = call("autocomplete_handler",
                          request("GET", "/api/autocomplete?prefix=" + std::string(257, 'a'), "", token));
  EXPECT_EQ(long_prefix.res.status, 413u);
  EXPECT_EQ(long_prefix.error_message(), "Query too long: 257 bytes, max 256 bytes");
  auto dup = call("autocomplete_handler", request("POST", "/api/autocomplete", R"({"schema":"a","schema":"b"})", token));
  EXPECT_EQ(dup.res.status, 400u);
  EXPECT_TRUE(dup.error_message().starts_with("Query failed: Invalid JSON body: ")) << dup.error_message();
  auto empty = call("autocomplete_handler", request("POST", "/api/autocomplete", "", token));
  EXPECT_EQ(empty.res.status, 200u);
  EXPECT_EQ(list(empty, "tables").size(), 3u);
}

TEST_F(AutocompleteRoutes, heartbeat_reports_idle_ttl_for_live_sessions) {
  const std::string token = connect_shop();
  state_.session_idle_secs = 300;
  auto a = call("heartbeat_handler", request("POST", "/api/heartbeat", "", token));
  EXPECT_EQ(a.res.body, R"({"data":{"ok":true,"idle_ttl_secs":300}})");
  auto gone = call("heartbeat_handler", request("POST", "/api/heartbeat", "", std::string("nope")));
  EXPECT_EQ(gone.error_code(), "SESSION_NOT_FOUND");
}

}  // namespace
}  // namespace lumvex::server::routes::testing
