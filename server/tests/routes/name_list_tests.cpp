/*
 * Tests the name-list helpers (case-insensitive filtering, prefix matching, string extraction from
 * JSON arrays) and the Oracle client status route. The last test builds its own route context with
 * a probe that records its thread, then compares that thread with the runner's io thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

// Builds tables that have only a name set.
std::vector<Table> tables_named(std::vector<std::string> names) {
  std::vector<Table> out;
  for (auto& n : names) {
    Table t;
    t.name = std::move(n);
    out.push_back(std::move(t));
  }
  return out;
}

using Names = std::vector<std::string>;

// Run through the runner, this reports the io thread's id.
Task<std::thread::id> io_thread_id() { co_return std::this_thread::get_id(); }

TEST(NameLists, focused_tables_match_ascii_case_insensitively) {
  auto tables = tables_named({"orders", "order_items", "ordërs", "users"});
  // The result follows table order and holds each match once: "Orders" given twice still yields a
  // single "orders".
  EXPECT_EQ(filter_by_name_list(tables, Names{"Orders", "ORDER_ITEMS", "Orders"}), (Names{"orders", "order_items"}));
  // Only ASCII letters fold, so "ORDËRS" does not match "ordërs".
  EXPECT_EQ(filter_by_name_list(tables, Names{"ORDËRS"}), Names{});
  EXPECT_EQ(filter_by_name_list(tables, Names{"ordërs"}), Names{"ordërs"});
  // No list and an empty list both keep every table.
  EXPECT_EQ(filter_by_name_list(tables, std::nullopt).size(), 4u);
  EXPECT_EQ(filter_by_name_list(tables, Names{}).size(), 4u);
  EXPECT_EQ(filter_by_name_list(tables, Names{"nope"}), Names{});
}

TEST(NameLists, prefix_and_string_extraction_keep_input_order) {
  auto tables = tables_named({"Customers", "orders", "customer_notes"});
  EXPECT_EQ(names_with_prefix(tables, "cu"), (Names{"Customers", "customer_notes"}));
  EXPECT_EQ(names_with_prefix(tables, "").size(), 3u);
  auto arr = parse_json(R"(["a",5,null,"b",[1]])").value();
  // Non-string elements (5, null, [1]) are skipped.
  EXPECT_EQ(json_array_to_strings(arr.as_array()), (Names{"a", "b"}));
}

TEST_F(RouteTest, oracle_client_status_reports_the_probe) {
  auto a = call("oracle_client_status_handler", request("GET", "/api/oracle/client-status"));
  EXPECT_EQ(a.res.body, R"({"data":{"found":false}})");
}

// The probe may load a library from disk: it runs on the blocking pool, not on the thread
// that serves the request.
TEST_F(RouteTest, oracle_client_probe_runs_off_the_request_thread) {
  std::thread::id probed_on;
  HandlerRegistry registry;
  RouteContext ctx;
  ctx.sessions = sessions_;
  ctx.oracle_client_present = [&probed_on] {
    probed_on = std::this_thread::get_id();
    return true;
  };
  register_api_routes(registry, std::move(ctx));
  HttpRequest req = request("GET", "/api/oracle/client-status");
  auto res = runner_.run(registry.find("oracle_client_status_handler")->second(req, state_));
  EXPECT_EQ(res.body_text(), R"({"data":{"found":true}})");
  EXPECT_NE(probed_on, std::thread::id());
  // The probe ran on a real thread that is not the io thread serving the handler.
  EXPECT_NE(probed_on, runner_.run(io_thread_id()));
}

}  // namespace
}  // namespace lumvex::server::routes::testing
