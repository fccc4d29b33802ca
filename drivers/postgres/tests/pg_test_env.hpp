/*
 * Test support for the PostgreSQL driver tests. PgEnv reads connection settings from
 * LUMVEX_TEST_PG_* environment variables and turns them into a ConnectRequest. The
 * LUMVEX_REQUIRE_PG macro skips a test when those settings are absent. Tests then call
 * env.request() inside a coroutine driven by run. cell_text flattens result cells into short
 * strings for comparisons.
 */
#pragma once
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/driver_support/test_env.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/postgres/postgres_driver.hpp"

namespace lumvex::postgres::testing {

// The server started by scripts/services (LUMVEX_TEST_PG_*).
struct PgEnv {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t standby_port = 0;
  std::string user;
  std::string password;
  std::string database;

  // Returns nullopt when the base service variables are missing. standby_port stays 0 unless its
  // own variable is set, and std::stoi throws on non-numeric text.
  static std::optional<PgEnv> from_environment() {
    auto base = driver_support::testing::ServiceEnv::read("LUMVEX_TEST_PG");
    if (!base) return std::nullopt;
    PgEnv e;
    e.host = base->host;
    e.port = base->port;
    if (auto sp = driver_support::testing::env_text("LUMVEX_TEST_PG_STANDBY_PORT"))
      e.standby_port = static_cast<std::uint16_t>(std::stoi(*sp));
    e.user = base->user;
    e.password = base->password;
    e.database = base->database;
    return e;
  }

  // p overrides the primary port, so request(standby_port) targets the standby with the same
  // credentials; SSL is always disabled here.
  ConnectRequest request(std::optional<std::uint16_t> p = std::nullopt) const {
    ConnectRequest r;
    r.type = DatabaseType::Postgres;
    r.host = host;
    r.port = p.value_or(port);
    r.username = user;
    r.password = SecretString(password);
    r.database = database;
    r.ssl_mode = SslMode::Disable;
    return r;
  }
};

// Declares env##_opt in the enclosing scope, so each name can be used once per scope; GTEST_SKIP
// returns from the test body.
#define LUMVEX_REQUIRE_PG(env)                                                                        \
  auto env##_opt = ::lumvex::postgres::testing::PgEnv::from_environment();                            \
  if (!env##_opt) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set: run `scripts/services start` and source " \
                                  "its env file to test against PostgreSQL";                          \
  const auto& env = *env##_opt

// Runs a test coroutine until it finishes; the pool's background upkeep stays pending.
inline void run(boost::asio::io_context& io, std::function<Task<void>()> body) {
  driver_support::testing::run_until_done(io, std::move(body));
}

// A compact JSON-ish rendering of a cell for table-driven comparisons.
inline std::string cell_text(const CellValue& c) {
  struct V {
    std::string operator()(const CellValue::Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // Seventeen significant digits make a double round-trip; the "f:" prefix keeps 1.0 ("f:1")
      // distinct from integer 1 ("1").
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
      return std::string("f:") + std::string(buf, p);
    }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const JsonValue& j) const { return "json:" + write_json(j); }
    // Byte contents are not rendered, so any two byte cells compare equal.
    std::string operator()(const Bytes&) const { return "bytes"; }
  };
  return std::visit(V{}, c.v);
}

}  // namespace lumvex::postgres::testing
