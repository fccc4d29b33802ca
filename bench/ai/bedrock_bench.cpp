// bench_ai_bedrock: a 20,000-delta ConverseStream from the Bedrock fake, decoded and drained
// through a 64-slot channel by our provider and read by AWS's JavaScript client in the same
// run; then the signer's cost per request and the event-stream decoder's throughput.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/ai/bedrock.hpp"
#include "lumvex/core/aws/event_stream.hpp"
#include "lumvex/core/aws/sigv4.hpp"
#include "support/bedrock_fake.hpp"

using namespace lumvex;
using namespace lumvex::ai;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kDeltas = 20000;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

Task<void> drain(async::ChannelReceiver<std::string> rx, std::shared_ptr<std::size_t> n) {
  while (auto p = co_await rx.receive()) ++*n;
}

}  // namespace

int main() {
  testing::FakeBedrock fake;
  fake.answer(testing::bedrock_interop_answer);
  const std::string model = "bench.stream:" + std::to_string(kDeltas);
  std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", fake.endpoint()},
                                             {"AWS_EC2_METADATA_DISABLED", "true"}};
  aws::EnvLookup env = [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  AiConfig cfg;
  cfg.provider = "aws-bedrock";
  cfg.model = model;
  cfg.region = testing::kBedrockRegion;
  cfg.api_key = SecretString(R"({"access_key_id":"AKIDJSONKEYS","secret_access_key":"json-secret"})");

  double ours = 1e9;
  std::size_t pieces = 0;
  long rss_before = rss_kib();
  for (int round = 0; round < 3; ++round) {
    boost::asio::io_context ioc;
    auto made = boost::asio::co_spawn(ioc, new_bedrock_provider(cfg, env), boost::asio::use_future);
    ioc.run();
    auto provider = made.get();
    if (!provider) return 1;
    ioc.restart();
    auto [tx, rx] = async::make_channel<std::string>(64);
    auto n = std::make_shared<std::size_t>(0);
    auto t0 = Steady::now();
    boost::asio::co_spawn(ioc, drain(std::move(rx), n), boost::asio::detached);
    auto fut = boost::asio::co_spawn(ioc, (*provider)->chat_stream(model, {{"user", "hi"}}, "", std::move(tx)),
                                     boost::asio::use_future);
    ioc.run();
    auto r = fut.get();
    double s = std::chrono::duration<double>(Steady::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "stream failed\n");
      return 1;
    }
    ours = std::min(ours, s);
    pieces = *n;
  }
  long rss_after = rss_kib();

  double theirs = 1e9;
  const std::string interop = std::string(LUMVEX_SOURCE_DIR) + "/ai/tests/interop";
  const std::string cmd = "node " + std::string(LUMVEX_SOURCE_DIR) + "/bench/ai/bedrock_stream.mjs " + interop + " " +
                          fake.endpoint() + " " + model + " 2>/dev/null";
  std::size_t their_pieces = 0;
  for (int round = 0; round < 3; ++round) {
    FILE* f = ::popen(cmd.c_str(), "r");
    double ms = 0;
    if (!f || std::fscanf(f, "%lf %zu", &ms, &their_pieces) != 2) {
      std::fprintf(stderr, "the JavaScript client did not run (scripts/setup installs it)\n");
      if (f) ::pclose(f);
      return 1;
    }
    ::pclose(f);
    theirs = std::min(theirs, ms / 1000.0);
  }

  // Signing: one Converse request's headers.
  aws::AwsCredentials creds{SecretString("AKIDJSONKEYS"), SecretString("json-secret"), SecretString("tok"), {}, {}};
  aws::SigningParams params{"eu-central-1", "bedrock", &creds, aws::SigningMode::Standard};
  const std::string body = R"({"messages":[{"role":"user","content":[{"text":"count the rows"}]}],"system":[{"text":""}]})";
  const std::vector<aws::SigningHeader> given = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  constexpr int kSigns = 20000;
  auto s0 = Steady::now();
  std::size_t guard = 0;
  for (int i = 0; i < kSigns; ++i)
    guard += aws::sigv4_sign("POST", "https://bedrock-runtime.eu-central-1.amazonaws.com/model/amazon.nova-lite-v1%3A0/converse",
                             given, body, params)->size();
  double sign_us = std::chrono::duration<double, std::micro>(Steady::now() - s0).count() / kSigns;

  // Decoding: 64 MiB of delta frames fed in 16 KiB reads.
  const std::string wire = testing::bedrock_delta_stream(200000, std::string(300, 'x'));
  auto d0 = Steady::now();
  std::size_t frames = 0;
  for (int round = 0; round < 2; ++round) {
    aws::EventStreamDecoder dec;
    for (std::size_t at = 0; at < wire.size(); at += 16384) {
      dec.feed(std::string_view(wire).substr(at, 16384));
      while (true) {
        auto m = dec.next();
        if (!m || !*m) break;
        ++frames;
      }
    }
  }
  double mbps = 2.0 * static_cast<double>(wire.size()) / 1e6 /
                std::chrono::duration<double>(Steady::now() - d0).count();

  std::printf("ConverseStream of %d deltas through a 64-slot channel\n", kDeltas);
  std::printf("ours: %.3f s (%zu pieces)\nAWS JavaScript client: %.3f s (%zu pieces)\nratio ours/theirs: %.2f (limit 1.0)\n",
              ours, pieces, theirs, their_pieces, ours / theirs);
  std::printf("peak RSS growth over the streams: %ld KiB\n", rss_after - rss_before);
  std::printf("signing: %.2f us per request (limit 20) [%zu]\n", sign_us, guard);
  std::printf("decoding: %.0f MB/s over %zu frames (limit 200)\n", mbps, frames);
  return 0;
}
