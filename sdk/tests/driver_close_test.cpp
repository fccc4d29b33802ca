// The background close of an ended session's driver: the disconnect answers at once and a
// failing close is logged once.
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../ops/tests/stub_driver.hpp"
#include "lumvex/core/async/channel.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "test_support.hpp"

namespace lumvex::sdk {
namespace {

// Its close waits for the test, then fails.
class HeldCloseDriver final : public ops::testing::StubDriver {
 public:
  explicit HeldCloseDriver(std::shared_ptr<async::Channel<bool>> gate)
      : StubDriver(DatabaseType::Postgres), gate_(std::move(gate)) {}
  AsyncVoid close() override {
    (void)co_await gate_->receive();
    co_return fail(AppError::connection("socket already gone"));
  }

 private:
  std::shared_ptr<async::Channel<bool>> gate_;
};

class HeldCloseFactory final : public DriverFactory {
 public:
  explicit HeldCloseFactory(std::shared_ptr<async::Channel<bool>> gate) : gate_(std::move(gate)) {}
  DatabaseType database_type() const override { return DatabaseType::Postgres; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest&) const override {
    DriverPtr d = std::make_shared<HeldCloseDriver>(gate_);
    co_return d;
  }

 private:
  std::shared_ptr<async::Channel<bool>> gate_;
};

Task<void> release_and_settle(std::shared_ptr<async::Channel<bool>> gate) {
  (void)gate->try_send(true);
  // A few turns of the context let the close and its log line run.
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

TEST(DetachedDriverClose, disconnect_answers_before_the_close_and_a_failure_is_logged_once) {
  testing::LogCapture logs("warn");
  auto& io = testing::test_context();
  auto gate = std::make_shared<async::Channel<bool>>(1);
  DriverRegistry drivers;
  drivers.register_driver(std::make_unique<HeldCloseFactory>(gate));
  auto builder = sdk_builder_new();
  builder.with_drivers(std::move(drivers));
  SdkPtr sdk = std::move(builder).build(io.get_executor());

  ConnectRequest req;
  req.type = DatabaseType::Postgres;
  req.host = "127.0.0.1";
  req.database = "db";
  req.username = "u";
  auto token = testing::run(connect_with_context(*sdk, req, ConnectContext{}));
  ASSERT_TRUE(token) << token.error().message();

  // The close is still held: the disconnect has answered without it.
  testing::run(disconnect_session(*sdk, *token));
  EXPECT_EQ(get_session_driver(*sdk, *token).error(), AppError(errors::SessionNotFound{}));
  auto warned = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.at(log::Level::Warn))
      if (r.message == "background driver disconnect failed") {
        ++n;
        EXPECT_EQ(r.target, "lumvexdb_sdk");
        EXPECT_EQ(r.fields.size(), 1u);
        if (r.fields.empty()) continue;
        EXPECT_EQ(r.fields[0].name, "error");
        EXPECT_NE(r.fields[0].value.find("socket already gone"), std::string::npos) << r.fields[0].value;
      }
    return n;
  };
  EXPECT_EQ(warned(), 0u);

  testing::run(release_and_settle(gate));
  EXPECT_EQ(warned(), 1u);
  // A second disconnect of the ended session closes nothing more.
  testing::run(disconnect_session(*sdk, *token));
  testing::run(release_and_settle(gate));
  EXPECT_EQ(warned(), 1u);
}

}  // namespace
}  // namespace lumvex::sdk
