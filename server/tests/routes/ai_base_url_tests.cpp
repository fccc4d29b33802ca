// The AI base URL check against the HTTP client's own reading of the same text: a URL the
// two read apart is refused, so the key never goes where the check did not look.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>

#include "lumvex/core/http/whatwg_url.hpp"
#include "routes/ai_base_url.hpp"
#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Counts the connections made to a loopback port and keeps the head of the request each
// one sends (at most 16 KiB); then the connection is closed.
class CountingListener {
 public:
  CountingListener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CountingListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      auto head = std::make_shared<std::string>();
      asio::async_read_until(*socket, asio::dynamic_buffer(*head, 16384), "\r\n\r\n",
                             [this, socket, head](boost::system::error_code, std::size_t) {
                               {
                                 std::lock_guard lk(mu_);
                                 heads_.push_back(*head);
                               }
                               boost::system::error_code ignored;
                               socket->close(ignored);
                             });
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// What libcurl itself makes of a URL, asked through its own URL interface with the flags
// a transfer uses: "host:port", "" when it refuses the text.
std::string curl_reading(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = std::string(host) + ":" + port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The URL standard's reading, as the check makes it.
std::string whatwg_reading(const std::string& url) {
  auto parsed = http::parse_whatwg_url(url);
  if (!parsed || !parsed->host) return "";
  return *parsed->host + ":" + std::to_string(parsed->port.value_or(parsed->scheme == "http" ? 80 : 443));
}

TEST_F(SettingsHttp, base_urls_the_http_client_reads_apart_are_refused_and_reach_no_one) {
  CountingListener listener;
  const std::string p = std::to_string(listener.port());
  const std::string backslash = "AI base_url must not contain a backslash";
  const std::string credentials = "AI base_url must not embed credentials";
  const std::string invalid = "AI base_url is not a valid URL";
  struct Case {
    std::string url;
    std::string curl;     // where libcurl would connect ("" when it refuses the text)
    std::string refusal;  // empty: accepted
    bool probe;           // libcurl would reach the listener: the key would go there
  };
  const std::vector<Case> cases = {
      // A backslash is a slash to the URL standard and part of the user name to libcurl.
      {"https://api.openai.com\\@127.0.0.1:" + p + "/v1", "127.0.0.1:" + p, backslash, true},
      {"http://localhost\\@evil/", "evil:80", backslash, false},
      {"https://api.openai.com\\@0x7f.1:" + p + "/", "127.0.0.1:" + p, backslash, true},
      {"https://api.openai.com/v1\\x", "api.openai.com:443", backslash, false},
      // "@" in the user information and in the path.
      {"https://api.openai.com@127.0.0.1:" + p + "/v1", "127.0.0.1:" + p, credentials, true},
      {"https://@api.openai.com/v1", "api.openai.com:443", credentials, false},
      {"https://127.0.0.1%2f@api.openai.com/v1", "api.openai.com:443", credentials, false},
      {"https://api.openai.com\t@127.0.0.1:" + p + "/", "", credentials, false},
      {"https://api.openai.com/@127.0.0.1:" + p + "/v1", "api.openai.com:443", "", false},
      {"https://api.openai.com#@127.0.0.1:" + p + "/", "api.openai.com:443", "", false},
      // Percent-encoded dots and "@" in the host.
      {"https://api%2eopenai%2ecom/v1", "api.openai.com:443", "", false},
      {"https://api.openai.com%40127.0.0.1:" + p + "/v1", "", invalid, false},
      // IPv6 literals.
      {"http://[::1]:" + p + "/v1", "[::1]:" + p, "", false},
      {"http://[::ffff:127.0.0.1]:" + p + "/v1", "[::ffff:127.0.0.1]:" + p,
       "AI base_url must use https (http only permitted for loopback)", true},
      {"http://[fe80::1%25lo]:" + p + "/v1", "[fe80::1]:" + p, invalid, false},
      // Trailing dots.
      {"https://api.openai.com./v1", "api.openai.com.:443", "", false},
      {"http://localhost.:" + p + "/v1", "localhost.:" + p, "", false},
      // Names beyond ASCII: Cyrillic "а" and an ideographic full stop.
      {"https://\xd0\xb0pi.openai.com/v1", "\xd0\xb0pi.openai.com:443", invalid, false},
      {"https://api.openai\xe3\x80\x82" "com/v1", "api.openai\xe3\x80\x82" "com:443", invalid, false},
      // Decimal, octal and hexadecimal IPv4: both readings make them 127.0.0.1.
      {"http://2130706433:" + p + "/v1", "127.0.0.1:" + p, "", false},
      {"http://0177.0.0.1:" + p + "/v1", "127.0.0.1:" + p, "", false},
      // White space the URL standard strips and libcurl refuses.
      {" https://api.openai.com/v1", "", invalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(curl_reading(c.url), c.curl);
    auto r = validate_ai_base_url(c.url);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // An accepted text goes where the check looked.
      EXPECT_EQ(curl_reading(c.url), whatwg_reading(c.url));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().get_if<errors::Internal>()->message, c.refusal);
    }
  }

  // Through the route: each refused text is answered 400 with its reason and never stored,
  // so a reload and a request afterwards still use the stored address and not the listener.
  start();
  const auto token = connect();
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  const std::string stored = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  ASSERT_EQ(call("POST", "/api/settings/ai",
                 R"({"provider":"openai-generic","model":"m","api_key":"sk-kept","base_url":")" + stored + R"("})",
                 token)
                .status,
            200u);
  for (const auto& c : cases) {
    if (c.refusal.empty()) continue;
    SCOPED_TRACE(c.url);
    JsonValue body = JsonValue::object();
    body.set("provider", JsonValue::string("openai-generic"));
    body.set("model", JsonValue::string("m"));
    body.set("base_url", JsonValue::string(c.url));
    auto r = call("POST", "/api/settings/ai", write_json(body), token);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.code(), "INVALID_BASE_URL");
    EXPECT_EQ(r.message(), c.refusal);
    if (!c.probe) continue;
    ASSERT_EQ(call("POST", "/api/ai/reload", {}, token).status, 200u);
    // The provider made from the stored settings: it cannot reach its closed port.
    auto asked = call("POST", "/api/ai/generate-sql",
                      R"({"question":"q","schema":"main","provider":"openai","model":"m"})", token);
    EXPECT_EQ(asked.status, 502u) << asked.body;
    EXPECT_NE(asked.body.find("Cannot reach OpenAI-compatible API"), std::string::npos) << asked.body;
  }
  auto kept = call("GET", "/api/settings/ai", {}, token);
  const JsonValue* base = kept.data() ? kept.data()->find("base_url") : nullptr;
  ASSERT_TRUE(base && base->is_string());
  EXPECT_EQ(base->as_string(), stored);
  EXPECT_EQ(listener.accepted(), 0);
}

// A key typed for one server is never sent to another: re-saved with a new base URL and no
// key, the reloaded provider has no key, and the new host sees no request carrying it.
TEST_F(SettingsHttp, a_stored_key_never_reaches_a_new_base_url_host) {
  CountingListener first, second;
  auto base_url = [](const CountingListener& l) { return "http://127.0.0.1:" + std::to_string(l.port()) + "/v1"; };
  auto saw_key = [](const CountingListener& l) {
    for (const auto& head : l.heads())
      if (head.find("Bearer sk-typed-for-first") != std::string::npos) return true;
    return false;
  };
  const std::string ask = R"({"question":"q","schema":"main","provider":"openai","model":"m"})";
  start();
  const auto token = connect();
  ASSERT_EQ(call("POST", "/api/settings/ai",
                 R"({"provider":"openai-generic","model":"m","api_key":"sk-typed-for-first","base_url":")" +
                     base_url(first) + R"("})",
                 token)
                .status,
            200u);
  ASSERT_EQ(call("POST", "/api/ai/reload", {}, token).status, 200u);
  (void)call("POST", "/api/ai/generate-sql", ask, token);
  ASSERT_TRUE(saw_key(first)) << "the provider sends its key to the host it was typed for";

  auto moved = call("POST", "/api/settings/ai",
                    R"({"provider":"openai-generic","model":"m","base_url":")" + base_url(second) + R"("})", token);
  ASSERT_EQ(moved.status, 200u) << moved.body;
  ASSERT_EQ(call("POST", "/api/ai/reload", {}, token).status, 200u);
  auto asked = call("POST", "/api/ai/generate-sql", ask, token);
  EXPECT_NE(asked.status, 200u) << asked.body;
  EXPECT_FALSE(saw_key(second));
  EXPECT_EQ(second.accepted(), 0) << "a provider without a key sends nothing";
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
