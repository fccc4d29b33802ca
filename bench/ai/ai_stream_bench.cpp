// bench_ai_stream: 100,000 events (about 50 MiB) from the fake, drained through the delta
// channel by our exchange and read by `curl -sN` in the same run; then 200 concurrent
// streams on a one-thread io_context, with threads and memory before and after.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/log.hpp"

#include "lumvex/ai/openai.hpp"
#include "support/fake_server.hpp"

using namespace lumvex;
using namespace lumvex::ai;
using Clock = std::chrono::steady_clock;

namespace {
// Sends the headers as one segment, then the events batched into segments of at least 256 KiB, and
// then a final segment with the remainder and "[DONE]".
testing::Script big_stream(int events, std::size_t piece_bytes) {
  testing::Script s;
  s.segments.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", {}, false});
  // About 500 bytes on the wire, 150 of them answer text (the answer stays under its cap).
  const std::string event = "data: {\"id\":\"" + std::string(300, 'i') + "\",\"choices\":[{\"delta\":{\"content\":\"" +
                            std::string(piece_bytes, 'x') + "\"}}]}\n\n";
  std::string batch;
  for (int i = 0; i < events; ++i) {
    batch += event;
    // 256u << 10 is 262,144 bytes, about 524 events of roughly 500 bytes per segment.
    if (batch.size() >= (256u << 10)) {
      s.segments.push_back({std::move(batch), {}, false});
      batch.clear();
    }
  }
  batch += "data: [DONE]\n\n";
  s.segments.push_back({std::move(batch), {}, false});
  return s;
}

// Counts the entries in /proc/self/task, one per thread, skipping "." and ".."; it gives 0 if the
// directory cannot be opened.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Reads resident memory in KiB from the VmRSS line, or gives -1 if the line is not found.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sums the sizes of the received pieces until receive() yields nothing.
Task<void> drain(async::ChannelReceiver<std::string> rx, std::shared_ptr<std::size_t> bytes) {
  while (auto piece = co_await rx.receive()) *bytes += piece->size();
}

// The drain is spawned on the same executor before chat_stream starts, so the 16-slot channel has
// a reader. done is incremented whether or not the stream succeeded, so it counts finished
// streams, not successful ones.
Task<void> one_stream(const AiProvider& p, std::shared_ptr<std::size_t> done, std::shared_ptr<std::size_t> answer_bytes) {
  auto [tx, rx] = async::make_channel<std::string>(16);
  auto bytes = std::make_shared<std::size_t>(0);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drain(std::move(rx), bytes), boost::asio::detached);
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto r = co_await p.chat_stream("m", std::move(msgs), "", std::move(tx));
  if (r) *answer_bytes += r->content.size();
  ++*done;
}
}  // namespace

int main() {
  log::set_filter("error");
  // The fake runs in a child process, so its buffers and threads are not counted as ours.
  int ports[2];
  // The pipe carries the fake server's port from the child to the parent.
  if (pipe(ports) != 0) return 1;
  constexpr int kEvents = 100000;
  pid_t child = fork();
  if (child == 0) {
    testing::FakeServer fake;
    auto big = std::make_shared<testing::Script>(big_stream(kEvents, 150));
    auto small = std::make_shared<testing::Script>(big_stream(500, 150));
    // A request target containing "small" gets the 500-event script, and every other target gets
    // the big one.
    fake.set_handler([big, small](const testing::RecordedRequest& r) { return r.target.find("small") != std::string::npos ? *small : *big; });
    std::uint16_t port = fake.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    // The child waits here until the parent sends SIGTERM at the end.
    pause();
    _exit(0);
  }
  std::uint16_t port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  AiConfig cfg;
  cfg.provider = "openai";
  cfg.model = "m";
  cfg.api_key = SecretString("k");
  cfg.base_url = base + "/v1";
  cfg.timeout_secs = 0;
  auto provider = std::move(*new_openai_provider(cfg));

  std::size_t body_bytes = 0;
  double ours = 0;
  {
    boost::asio::io_context ioc(1);
    auto [tx, rx] = async::make_channel<std::string>(64);
    auto received = std::make_shared<std::size_t>(0);
    boost::asio::co_spawn(ioc, drain(std::move(rx), received), boost::asio::detached);
    std::vector<ChatMessage> msgs{{"user", "hi"}};
    auto start = Clock::now();
    // use_future lets the result be read after run() returns.
    auto fut = boost::asio::co_spawn(ioc, provider->chat_stream("m", msgs, "", std::move(tx)), boost::asio::use_future);
    ioc.run();
    ours = std::chrono::duration<double>(Clock::now() - start).count();
    auto r = fut.get();
    if (!r) {
      std::fprintf(stderr, "stream failed: %s\n", r.error().message().c_str());
      return 1;
    }
    // 100,000 × 500 = 50,000,000 bytes, about 47.7 MiB, estimated from the per-event size rather
    // than counted.
    body_bytes = kEvents * 500;
    std::printf("ours: %d events, %.1f MiB body, %zu answer bytes through the channel, %.3f s\n", kEvents,
                body_bytes / 1048576.0, *received, ours);
  }
  auto start = Clock::now();
  // curl reads the same big stream and discards it; its time also includes starting the curl
  // process.
  const std::string cmd = "curl -sN -X POST -H 'Content-Type: application/json' -d '{}' -o /dev/null " + base + "/v1/chat/completions";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  double theirs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("curl -sN: %.3f s\nratio ours/curl: %.2f (limit 1.5)\n", theirs, ours / theirs);

  // 200 streams at once on one thread.
  constexpr int kStreams = 200;
  AiConfig small_cfg = cfg;
  // A base URL containing "/small" makes the fake choose the 500-event script.
  small_cfg.base_url = base + "/small";
  auto small_provider = std::move(*new_openai_provider(small_cfg));
  const auto threads_before = thread_count();
  const long rss_before = rss_kib();
  auto done = std::make_shared<std::size_t>(0);
  auto answers = std::make_shared<std::size_t>(0);
  {
    boost::asio::io_context ioc(1);
    // All 200 streams are spawned before run(), so they all interleave on the single thread.
    for (int i = 0; i < kStreams; ++i) boost::asio::co_spawn(ioc, one_stream(*small_provider, done, answers), boost::asio::detached);
    auto t0 = Clock::now();
    ioc.run();
    std::printf("%d concurrent streams: %zu finished in %.3f s\n", kStreams, *done,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Measured after the context and all stream state have been destroyed.
  const long rss_after = rss_kib();
  std::printf("threads before %zu, after %zu\n", threads_before, thread_count());
  std::printf("memory growth %.1f MiB; answers %.1f MiB; limit answers + 8 MiB\n", (rss_after - rss_before) / 1024.0,
              *answers / 1048576.0);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  // The exit status checks only stream completion and the 1.5 ratio; memory growth is printed but
  // not enforced.
  return (*done == kStreams && ours / theirs <= 1.5) ? 0 : 1;
}
