// lumvexdb_server: the local server without a window, for the gateway deployment and tests.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/io_threads.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "lumvex/server/server.hpp"
#include "keyring.hpp"
#include "wiring.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: lumvexdb_server [--host ADDRESS] [--port PORT] [--standalone [--keyring]] [--threads N]\n"
               "  --standalone  desktop-mode behaviour: a per-launch secret guards the API\n"
               "  --keyring     open secrets.enc with the master key in the Secret Service, as the window does\n");
}

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end && out <= max;
}

// A blocking job still running at the limit would touch an I/O context after it is
// destroyed, so the process ends here instead.
void stop_runtime(lumvex::async::IoThreads& io, int rc) {
  if (io.stop(std::chrono::seconds(10))) return;
  lumvex::log::emit(lumvex::log::Level::Warn, "lumvexdb_server", "Blocking jobs still running at exit; ending without clean-up");
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: no connection setting may come from the environment.
  lumvex::postgres::clear_libpq_environment();
  lumvex::server::raise_open_file_limit();
  lumvex::server::tune_allocator();
  lumvex::server::LocalServerConfig config;
  config.standalone = false;
  // A second I/O thread keeps one busy connection from holding up every other where the
  // machine has cores to spare; connections are spread over the threads in turn.
  unsigned long threads = std::thread::hardware_concurrency() > 2 ? 2 : 1;
  bool keyring = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    unsigned long n = 0;
    if (a == "--host" && i + 1 < argc) {
      config.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc && parse_number(argv[i + 1], 65535, n)) {
      config.port = static_cast<std::uint16_t>(n);
      ++i;
    } else if (a == "--threads" && i + 1 < argc && parse_number(argv[i + 1], 64, n) && n > 0) {
      threads = n;
      ++i;
    } else if (a == "--standalone") {
      config.standalone = true;
    } else if (a == "--keyring") {
      keyring = true;
    } else {
      usage();
      return 2;
    }
  }

  // The gateway deployment keeps no desktop secrets.
  if (keyring && !config.standalone) {
    usage();
    return 2;
  }

  lumvex::log::add_sink(lumvex::log::make_stderr_sink());
  if (const char* f = std::getenv("LUMVEXDB_LOG"); f != nullptr) lumvex::log::set_filter(f);

  lumvex::app::WiringOptions wiring;
  wiring.server_mode = !config.standalone;
  // Before the workers start: a defaulted data directory is written back to the environment.
  if (keyring) lumvex::app::attach_desktop_keyring(wiring);

  lumvex::async::IoThreads io(threads);
  auto& ioc = io.main();
  config.serve.connection_executors = io.executors();

  auto wired = lumvex::app::wire_application(ioc.get_executor(), wiring, config);
  if (!wired) {
    std::fprintf(stderr, "Server startup failed: %s\n", wired.error().message().c_str());
    stop_runtime(io, 1);
    return 1;
  }
  // Unlocked before the listening line, so a script's first request finds the store open.
  if (keyring) boost::asio::co_spawn(ioc, lumvex::app::unlock_desktop_keyring(wiring), boost::asio::use_future).get();
  // The gateway's users each keep their own settings: none of them is everyone's provider.
  // A provider that is quick to make is ready for the first request; a slow one (credential
  // discovery) goes on after the server listens.
  if (config.standalone)
    lumvex::app::activate_stored_ai_settings(ioc.get_executor(), *wired).wait_for(std::chrono::seconds(3));
  auto started =
      boost::asio::co_spawn(ioc, lumvex::server::start_local_server(std::move(config)), boost::asio::use_future).get();
  int rc = 0;
  if (!started) {
    std::fprintf(stderr, "Server startup failed: %s\n", started.error().message.c_str());
    rc = 1;
  } else {
    auto& handle = *started;
    std::string line = "listening on " + handle.local_addr;
    if (!handle.launch_url.empty()) line += " " + handle.launch_url;
    std::cout << line << std::endl;

    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { handle.shutdown.send(); });
    handle.server_task.wait();
    handle.reaper_task.abort();
    signals.cancel();
  }
  stop_runtime(io, rc);
  return rc;
}
