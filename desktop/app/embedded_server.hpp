#pragma once
// The seam between the window shell and the embedded server: the shared run time, the
// blocking start and the blocking stop. Both are called from the GTK thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/io_threads.hpp"
#include "lumvex/core/master_key_unlock.hpp"
#include "lumvex/server/server.hpp"
#include "wiring.hpp"

namespace lumvex::desktop {

// Worker threads of its own, so the server keeps running while the calling thread waits
// in a blocking start or stop.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.main().get_executor(); }
  // One per worker: the server's connections are spread over them.
  std::vector<boost::asio::any_io_executor> executors() const { return io_.executors(); }
  // Runs one task to completion on the workers; never call from a worker thread.
  template <class T>
  T block_on(Task<T> task) {
    return boost::asio::co_spawn(io_.main(), std::move(task), boost::asio::use_future).get();
  }

 private:
  async::IoThreads io_;
};

// What the program hands the embedded server.
struct EmbeddedServerOptions {
  std::filesystem::path log_dir;
  std::string log_filter;  // the active filter text, for the log-level route
  app::WiringOptions wiring;
  server::ServeOptions serve;  // the product's defaults unless a test shortens them
};

struct EmbeddedServer {
  app::Wiring wiring;
  server::ServerHandle handle;
};

// Wires the Sdk and starts the server on loopback with a port the system picks.
std::expected<EmbeddedServer, std::string> block_on_server_start(AsyncRuntime& runtime, EmbeddedServerOptions options);

// Opens the secrets file (the stored master key, or a new one on the first launch), then
// makes the provider of the stored AI settings, so the page's first request finds it ready.
// Waits a few seconds at most for the provider; a slower one goes on in the background.
void open_secrets_at_startup(AsyncRuntime& runtime, const VaultUnlockContext& ctx, const app::Wiring* wired);

// Sends the shutdown signal, waits without a time limit for the server task (serving,
// then the storage flush) and cancels the session reaper without waiting for it.
void shutdown_local_server(server::ServerHandle handle);

}  // namespace lumvex::desktop
