// Figures: the cached probe, certificate generation, a blocked thick connect under its
// time-out, and fetching 100,000 x 10 text cells through the client layer.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/oci_client.hpp"
#include "lumvex/oracle/oic_detect.hpp"
#include "lumvex/oracle/proxy_tls.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main() {
  char tmpl[] = "/tmp/bench-oracle.XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);

  set_instant_client_dir(LUMVEX_FAKE_CLNTSH_DIR);
  bool present = instant_client_present();
  constexpr int kProbes = 10'000'000;
  auto t = Clock::now();
  int seen = 0;
  for (int i = 0; i < kProbes; ++i) seen += instant_client_present();
  std::printf("probe after first call: %.2f ns (present=%d, %d)\n", ms_since(t) * 1e6 / kProbes, present, seen);

  constexpr int kCerts = 20;
  t = Clock::now();
  for (int i = 0; i < kCerts; ++i)
    if (!ensure_proxy_tls_cert(tmp / ("c" + std::to_string(i)))) return 1;
  std::printf("certificate generation (with files): %.2f ms each\n", ms_since(t) / kCerts);

  {
    OracleFactoryOptions o;
    o.client_present = [] { return true; };
    ThickBackend b;
    b.connect = [](std::string_view, const SecretString&, std::string_view) -> ThickConnectResult {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      return std::unexpected(OracleClientError{});
    };
    b.current_schema = [](const ThickConnection&) { return SchemaAnswer{}; };
    b.make_driver = [](std::string, ThickConnection) { return DriverPtr{}; };
    o.thick = std::move(b);
    OracleDriverFactory f(std::move(o));
    ConnectRequest r;
    r.type = DatabaseType::Oracle;
    r.host = "db1";
    r.database = "ORCL";
    r.ssl_mode = SslMode::Disable;
    OracleAdvancedOptions ao;
    ao.connect_timeout_secs = 1;
    r.advanced_options = AdvancedOptions{ao};
    boost::asio::io_context ioc;
    t = Clock::now();
    double answered = 0;
    boost::asio::co_spawn(ioc, f.create_driver(r), [&](std::exception_ptr, Result<DriverPtr>) { answered = ms_since(t); });
    ioc.run();
    std::printf("thick connect blocked 10 s, time-out 1 s: answered in %.1f ms\n", answered);
  }

  {
    std::string row = "[";
    for (int c = 0; c < 10; ++c) row += std::string(c ? "," : "") + "\"value-" + std::to_string(c) + "\"";
    row += "]";
    std::string cols;
    for (int c = 0; c < 10; ++c) cols += std::string(c ? "," : "") + "{\"name\":\"C" + std::to_string(c) + "\"}";
    std::ofstream(tmp / "script.json") << R"({"statements":[{"sql":"SELECT * FROM BIG","type":"select","columns":[)"
                                       << cols << R"(],"rows":[)" << row << R"(],"repeat":100000}]})";
    ::setenv("LUMVEX_FAKE_CLNTSH_SCRIPT", (tmp / "script.json").c_str(), 1);
    auto lib = load_oci_library(LUMVEX_FAKE_CLNTSH_DIR);
    if (!lib) return 1;
    OciClient c(*lib);
    if (!c.connect("u", SecretString("p"), "//db1:1521/ORCL")) return 1;
    t = Clock::now();
    auto rows = c.query("SELECT * FROM BIG");
    std::printf("100,000 x 10 text cells: %.1f ms (%zu rows)\n", ms_since(t), rows ? rows->rows.size() : 0);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  std::fflush(stdout);
  ::_exit(0);  // the blocked connect is still sleeping on the pool; it is not waited for
}
