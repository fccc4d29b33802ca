/*
 * Exercises the asynchronous HTTP client against a scripted local fake server. Each test pushes
 * one or more scripted answers, builds a client with chosen options and drives a coroutine to
 * completion with run_task. Transport, size and TLS failures all surface as the HttpResult error.
 * The tests cover the stall limit when no total limit is set, large uploads, the read cap, refusal
 * of redirects and non-HTTP schemes, and trust limited to a given CA file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "lumvex/core/http/async_client.hpp"
#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::run_task;

// Folds a send failure into the same unexpected error type that read_all returns, so callers check
// one result whether connecting or reading failed. 1 << 20 is 1,048,576 bytes, the read cap.
Task<http::HttpResult<std::string>> post(const http::AsyncHttpClient& client, std::string url, std::string body) {
  http::AsyncRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/octet-stream"}};
  auto sent = co_await client.send(std::move(r));
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await sent->read_all(1 << 20);
}

// The total limit is zero and the stall limit is one second. The scripted hang sends nothing, so
// the stall limit alone must end the wait with a timeout error, well under ten seconds.
TEST(AsyncHttpClient, without_a_total_limit_a_silent_peer_still_times_out) {
  FakeServer fake;
  testing::Script hang;
  hang.ending = testing::Ending::Hang;
  fake.push(hang);
  http::AsyncClientOptions o;
  o.total_timeout = 0ms;
  o.stall_timeout = 1s;
  http::AsyncHttpClient client(o);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(post(client, fake.base_url() + "/x", "{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(AsyncHttpClient, sends_large_bodies_after_continue_and_caps_answers) {
  FakeServer fake;
  fake.push(testing::json_answer(200, "ok"));
  http::AsyncHttpClient client;
  // 3 << 20 is 3,145,728 bytes, three times the read cap. The fake must receive every byte and an
  // Expect: 100-continue header.
  const std::string big(3 << 20, 'b');
  auto r = run_task(post(client, fake.base_url() + "/big", big));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r, "ok");
  EXPECT_EQ(fake.requests().at(0).body.size(), big.size());
  EXPECT_EQ(fake.requests().at(0).header("Expect"), "100-continue");
  // An answer beyond the reader's cap.
  fake.push(testing::json_answer(200, std::string((1 << 20) + 1, 'x')));
  // The same client is reused: the answer body of (1 << 20) + 1 bytes is one byte over the cap and
  // must fail as TooLarge.
  auto capped = run_task(post(client, fake.base_url() + "/x", "{}"));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, http::HttpErrorKind::TooLarge);
}

TEST(AsyncHttpClient, follows_no_redirects_and_speaks_only_http) {
  FakeServer fake;
  testing::Script redirect;
  // A raw 302 whose Location points back at the same fake. The client must hand the 302 back, and
  // the fake must record only the first request.
  redirect.segments.push_back({"HTTP/1.1 302 Found\r\nLocation: " + fake.base_url() + "/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}, false});
  fake.push(redirect);
  http::AsyncHttpClient client;
  http::AsyncRequest r;
  r.url = fake.base_url() + "/start";
  auto sent = run_task(client.send(r));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status(), 302);
  EXPECT_EQ(fake.requests().size(), 1u);
  // A file URL fails as BadRequest, and the error description must not echo the path.
  r.url = "file:///etc/passwd";
  auto file = run_task(client.send(r));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, http::HttpErrorKind::BadRequest);
  EXPECT_EQ(file.error().description.find("passwd"), std::string::npos);
}

}  // namespace
}  // namespace lumvex::ai

#include <filesystem>
#include <fstream>

#include "support/tls_fixture.hpp"

namespace lumvex::ai {
namespace {

TEST(AsyncHttpClient, trusts_a_given_ca_file_and_nothing_else) {
  const auto& tls = testing::test_tls();
  FakeServer fake(tls.cert_pem, tls.key_pem);
  fake.set_handler([](const testing::RecordedRequest&) { return testing::json_answer(200, "secure"); });
  // The process id keeps parallel test processes from sharing one CA file. The inner scope closes
  // the stream so the file is complete before the client reads it.
  const auto ca_path = std::filesystem::temp_directory_path() / ("lumvex-ai-ca-" + std::to_string(getpid()) + ".pem");
  {
    std::ofstream(ca_path) << tls.ca_pem;
  }
  http::AsyncClientOptions o;
  o.ca_file = ca_path.string();
  http::AsyncHttpClient trusting(o);
  auto r = run_task(post(trusting, fake.base_url() + "/x", "{}"));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r, "secure");
  // A default client lacks ca_file, so it must reject the same server with a Tls error.
  http::AsyncHttpClient system_store;
  auto refused = run_task(post(system_store, fake.base_url() + "/x", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::HttpErrorKind::Tls) << refused.error().detail;
  std::filesystem::remove(ca_path);
}

}  // namespace
}  // namespace lumvex::ai
