#pragma once
// A driver connected to the scripted test server, for tests that go through the driver.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fake_server.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/mssql/mssql_driver.hpp"
#include "tds/session.hpp"
#include "tds_test_util.hpp"

namespace lumvex::mssql::testing {

inline ConnectRequest request(std::uint16_t port) {
  ConnectRequest r;
  r.type = DatabaseType::Mssql;
  r.host = "127.0.0.1";
  r.port = port;
  r.username = "sa";
  r.password = SecretString("Secret#1");
  r.database = "sales";
  r.advanced_options = AdvancedOptions{MssqlAdvancedOptions{}};
  std::get<MssqlAdvancedOptions>(r.advanced_options->v).encrypt = false;
  return r;
}

// A SQL login to the fake, without TLS.
inline TdsSessionConfig session_config(const fake::FakeServer& f, std::string host = "127.0.0.1") {
  TdsSessionConfig c;
  c.host = std::move(host);
  c.port = f.port();
  c.database = "sales";
  c.authentication.kind = TdsAuthentication::Kind::SqlServerLogin;
  c.authentication.user = "sa";
  c.authentication.secret = SecretString("Secret#1");
  c.encryption = TdsEncryptionLevel::NotSupported;
  c.trust = TdsTrustPolicy::TrustAll;
  return c;
}

// Runs `body` with a driver connected to the fake, inside one I/O context.
template <class F>
void with_driver(fake::FakeServer& fake, F body) {
  run_task([&]() -> Task<int> {
    MssqlDriverFactory factory;
    auto d = co_await factory.create_driver(request(fake.port()));
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    if (d) {
      co_await body(**d);
      co_await (*d)->close();
    }
    co_return 0;
  }());
}

// This process's resident memory.
inline std::size_t rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace lumvex::mssql::testing
