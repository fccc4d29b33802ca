/*
 * Runs route handlers in process for tests. SetUp registers every API route into one registry over
 * a SQLite driver factory, a local session service and a download stash driven by a manual clock.
 * call() runs a named handler on the task runner, drains any streamed body into one text and
 * parses JSON answers into an Answer. seed() and connect_sample() build a SQLite file outside any
 * session and then open it through connect_handler, returning the session token. TearDown closes
 * sessions before removing the private temp folder.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local_sessions.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/app_state.hpp"

namespace lumvex::server::routes::testing {

// A handler's response, its parsed JSON (left null when the answer is not JSON) and whether a
// streamed body stopped early.
struct Answer {
  HttpResponse res;
  JsonValue json;
  bool cut = false;  // the body ended before its last piece
  // Copies the first value of the named header, or gives nullopt when the header is absent.
  std::optional<std::string> header(std::string_view name) const {
    auto v = res.headers.first(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  // data.<name> as text.
  std::string data_text(std::string_view name) const {
    // Empty text when data, the member, or a string value is missing; a number or null member
    // gives empty text too.
    const JsonValue* d = json.find("data");
    const JsonValue* v = d ? d->find(name) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }
  // error.code as text, empty on a success or a non-string code.
  std::string error_code() const {
    const JsonValue* e = json.find("error");
    const JsonValue* c = e ? e->find("code") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  }
  // error.message as text, following the same empty rules as error_code.
  std::string error_message() const {
    const JsonValue* e = json.find("error");
    const JsonValue* c = e ? e->find("message") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  }
};

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's, creates the folder and writes the name back into tmpl; the ASSERT
    // stops SetUp if it failed.
    char tmpl[] = "/tmp/lumvex-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    factory_ = std::make_shared<sqlite::SqliteDriverFactory>();
    sessions_ = std::make_shared<LocalSessionService>(factory_);
    RouteContext ctx;
    ctx.sessions = sessions_;
    // The lambda holds its own copy of the factory pointer, so the callback keeps the factory
    // alive wherever the routes keep it.
    ctx.rebuild_demo = [factory = factory_](const std::filesystem::path& path) {
      return sqlite::rebuild_demo_database(path, *factory);
    };
    // The demo path lies inside the temp folder, so a rebuild writes nowhere else.
    ctx.demo_path = dir_ / "demo" / "chinook.db";
    ctx.download_stash = stash_;
    register_api_routes(registry_, std::move(ctx));
    // Every handler call receives this state as a standalone server.
    state_.standalone = true;
  }
  void TearDown() override {
    // Sessions close first, while their files still exist; the error_code overload keeps a failed
    // removal from throwing.
    runner_.run(sessions_->close_all());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Answer call(const std::string& handler, HttpRequest req) {
    // An unknown handler name fails the test and gives an empty Answer rather than reading past
    // the end.
    auto it = registry_.find(handler);
    EXPECT_NE(it, registry_.end()) << handler;
    if (it == registry_.end()) return {};
    Answer a;
    a.res = runner_.run(it->second(req, state_));
    // As the wire carries it: a body handed over in pieces, or still being made, arrives as one.
    if (a.res.body_stream) {
      // The stream is taken out of the response and pieces are pulled until one is marked last. An
      // empty receive means the body ended early, which is recorded as cut.
      const BodyStream rx = std::move(*a.res.body_stream);
      a.res.body_stream.reset();
      while (true) {
        auto piece = runner_.run(rx.receive());
        if (!piece) {
          a.cut = true;
          break;
        }
        a.res.body_tail.push_back(std::move(piece->bytes));
        if (piece->last) break;
      }
    }
    // The collected pieces become the plain body, and the tail is cleared so later reads see one
    // whole text.
    a.res.body = a.res.body_text();
    a.res.body_tail.clear();
    auto type = a.res.headers.first("content-type");
    // JSON is parsed only when the content type says JSON; other bodies leave json null.
    if (type && type->starts_with("application/json")) a.json = parse_json(a.res.body).value();
    return a;
  }

  // A Content-Type is added only with a body, and the session cookie only when a token is given.
  static HttpRequest request(std::string method, std::string target, std::string body = {},
                             std::optional<std::string> token = std::nullopt) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.add("Content-Type", "application/json");
    if (token) req.headers.add("Cookie", "lumvexdb_session=" + *token);
    return req;
  }

  // Runs a script on a SQLite file through the driver (outside any session).
  void seed(const std::string& path, const std::string& script) {
    // The coroutine takes its arguments by value, so they outlive each co_await.
    auto task = [](std::shared_ptr<sqlite::SqliteDriverFactory> f, std::string p, std::string sql) -> AsyncVoid {
      ConnectRequest r;
      r.type = DatabaseType::Sqlite;
      r.host = p;
      r.create_if_missing = true;
      auto d = co_await f->create_driver(r);
      if (!d) co_return fail(d.error());
      auto seeded = co_await (*d)->seed_from_sql(sql);
      // The driver is closed even when seeding failed; the seeding error is reported ahead of the
      // close result.
      auto closed = co_await (*d)->close();
      if (!seeded) co_return seeded;
      co_return closed;
    };
    auto ok = runner_.run(task(factory_, path, script));
    ASSERT_TRUE(ok.has_value()) << ok.error().debug_string();
  }

  // A new SQLite file with a table t(id, name) of two rows, connected; the session token.
  std::string connect_sample(const std::string& file = "sample.db") {
    auto path = (dir_ / file).string();
    seed(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1,'a'),(2,'b');");
    auto a = call("connect_handler",
                  request("POST", "/api/connect", R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})"));
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    return a.data_text("token");
  }

  // First, so the drivers' timers are gone before their io_context is.
  TaskRunner runner_;
  // The private temp folder made by SetUp, removed in TearDown.
  std::filesystem::path dir_;
  std::shared_ptr<sqlite::SqliteDriverFactory> factory_;
  std::shared_ptr<LocalSessionService> sessions_;
  // The manual clock drives stash_, so download expiry moves only when a test moves the clock.
  ManualClock clock_;
  std::shared_ptr<DownloadStash> stash_ = std::make_shared<DownloadStash>(clock_);
  HandlerRegistry registry_;
  // Passed to every handler call().
  AppState state_;
};

}  // namespace lumvex::server::routes::testing
