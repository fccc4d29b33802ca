#pragma once
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::sdk::testing {

// The blocking pool may still release its hold on a context just after it resumed the
// task there, so test contexts live as long as the process: one per thread, never freed.
inline boost::asio::io_context& test_context() {
  thread_local auto* ctx = new boost::asio::io_context();
  return *ctx;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto& ctx = test_context();
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  // Runs until the task is done, not until the context is idle: drivers keep timers of
  // their own pending on it.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
 public:
  TempDir() {
    std::mt19937_64 rng{static_cast<std::uint64_t>(std::random_device{}())};
    path_ = std::filesystem::temp_directory_path() / ("lumvex-sdk-" + std::to_string(rng()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "info") {
    log::set_filter(filter);
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_filter("info");
  }
  std::vector<log::Record> at(log::Level level) const {
    std::vector<log::Record> out;
    for (auto& r : sink_->records()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }
  bool contains(std::string_view s) const { return sink_->contains(s); }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
};

}  // namespace lumvex::sdk::testing
