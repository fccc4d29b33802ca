#pragma once
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/connection.hpp"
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

  static std::optional<MysqlEnv> from_environment() {
    auto get = [](const char* n) -> std::optional<std::string> {
      const char* v = std::getenv(n);
      if (!v || !*v) return std::nullopt;
      return std::string(v);
    };
    auto host = get("LUMVEX_TEST_MYSQL_HOST");
    auto port = get("LUMVEX_TEST_MYSQL_PORT");
    auto user = get("LUMVEX_TEST_MYSQL_USER");
    auto db = get("LUMVEX_TEST_MYSQL_DATABASE");
    if (!host || !port || !user || !db) return std::nullopt;
    MysqlEnv e;
    e.host = *host;
    e.port = static_cast<std::uint16_t>(std::stoi(*port));
    e.user = *user;
    e.password = get("LUMVEX_TEST_MYSQL_PASSWORD").value_or("");
    e.database = *db;
    return e;
  }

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
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done && io.run_one()) {
  }
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

// A compact rendering of a cell for table-driven comparisons.
inline std::string cell_text(const CellValue& c) {
  struct V {
    std::string operator()(const CellValue::Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // Shortest exact text, whatever the process locale.
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return "f:" + std::string(buf, ec == std::errc() ? p : buf);
    }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const JsonValue& j) const { return "json:" + write_json(j); }
    std::string operator()(const Bytes&) const { return "bytes"; }
  };
  return std::visit(V{}, c.v);
}

}  // namespace lumvex::mysql::testing
