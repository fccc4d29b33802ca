#pragma once
// A driver connected to the scripted test server, for tests that go through the driver.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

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

// A figure of this process's memory from /proc/self/status, in KiB.
inline std::size_t status_kb(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// This process's resident memory.
inline std::size_t rss_kb() { return status_kb("VmRSS"); }

// The peak resident memory since the last reset_peak_rss(), which sets it to the memory now.
inline std::size_t peak_rss_kb() { return status_kb("VmHWM"); }
inline bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return bool(f);
}

}  // namespace lumvex::mssql::testing
