/*
 * Test helpers for the MySQL driver's tests. MysqlEnv reads a test server's connection settings
 * from LUMVEX_TEST_MYSQL_* variables and turns them into a ConnectRequest. run drives one test
 * coroutine to completion on an io_context. cell_text renders a CellValue as short tagged text for
 * table-driven comparisons.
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
#include "lumvex/mysql/mysql_driver.hpp"

namespace lumvex::mysql::testing {

// The server started by scripts/services-mariadb (LUMVEX_TEST_MYSQL_*).
struct MysqlEnv {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;

  // Returns nullopt when no settings exist under the LUMVEX_TEST_MYSQL prefix, so callers can skip
  // the test instead of failing it.
  static std::optional<MysqlEnv> from_environment() {
    auto base = driver_support::testing::ServiceEnv::read("LUMVEX_TEST_MYSQL");
    if (!base) return std::nullopt;
    return MysqlEnv{base->host, base->port, base->user, base->password, base->database};
  }

  // Always asks for a plain connection with TLS disabled; the password is wrapped in SecretString.
  ConnectRequest request() const {
    ConnectRequest r;
    r.type = DatabaseType::Mysql;
    r.host = host;
    r.port = port;
    r.username = user;
    r.password = SecretString(password);
    r.database = database;
    r.ssl_mode = SslMode::Disable;
    return r;
  }
};

// Runs a test coroutine until it finishes; the pool's background upkeep stays pending.
inline void run(boost::asio::io_context& io, std::function<Task<void>()> body) {
  driver_support::testing::run_until_done(io, std::move(body));
}

// A compact rendering of a cell for table-driven comparisons.
inline std::string cell_text(const CellValue& c) {
  // The tags keep alternatives apart: integer 1, real 1.0 and text "1" render as 1, f:1 and "1".
  // Text is quoted without escaping, and bytes show no content at all.
  struct V {
    std::string operator()(const CellValue::Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // Shortest exact text, whatever the process locale.
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      // If to_chars fails, the end pointer falls back to buf, so the result is just "f:".
      return "f:" + std::string(buf, ec == std::errc() ? p : buf);
    }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const JsonValue& j) const { return "json:" + write_json(j); }
    std::string operator()(const Bytes&) const { return "bytes"; }
  };
  return std::visit(V{}, c.v);
}

}  // namespace lumvex::mysql::testing
