/*
 * Tests for DriverRegistry and connect_driver. Factories are keyed by database kind, and a later
 * factory for the same kind replaces an earlier one. connect_driver looks up the factory for the
 * request's kind, or reports the kind as unsupported. NamedFactory's connects always fail with its
 * own message, so the error shows which registration answered. When SQLite support is compiled in,
 * one case connects through the real SQLite factory to a file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lumvex/sdk/registry.hpp"
#include "test_support.hpp"

#if LUMVEX_SDK_HAVE_SQLITE
#include "lumvex/sqlite/sqlite_driver.hpp"
#endif


namespace lumvex::sdk {
namespace {
using testing::run;

// A factory that only names its kind; its connects fail.
class NamedFactory final : public DriverFactory {
 public:
  NamedFactory(DatabaseType t, std::string message) : type_(t), message_(std::move(message)) {}
  DatabaseType database_type() const override { return type_; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest&) const override {
    // The message is this factory's signature: the error that connect_driver passes back shows
    // which of several registrations for one kind was used.
    co_return fail(AppError::connection(message_));
  }

 private:
  DatabaseType type_;
  std::string message_;
};

TEST(DriverRegistry, a_second_factory_for_a_kind_replaces_the_first) {
  DriverRegistry reg;
  testing::LogCapture logs;
  reg.register_driver(std::make_unique<NamedFactory>(DatabaseType::Postgres, "first"));
  // Same kind as the line above; this registration is expected to take the place of the first
  // rather than sit beside it.
  reg.register_driver(std::make_unique<NamedFactory>(DatabaseType::Postgres, "second"));
  reg.register_driver(std::make_unique<NamedFactory>(DatabaseType::Mysql, "mysql"));
  auto types = reg.registered_database_types();
  // Sorting makes the comparison independent of the order in which the registry hands back its
  // kinds. Two entries, not three, because the second Postgres factory replaced the first.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<DatabaseType>{DatabaseType::Postgres, DatabaseType::Mysql}));
  EXPECT_TRUE(logs.contains("Registered driver: PostgreSQL"));

  ConnectRequest req;
  req.type = DatabaseType::Postgres;
  auto d = run(connect_driver(reg, req));
  ASSERT_FALSE(d);
  // The connect was answered by the second factory.
  EXPECT_EQ(d.error(), AppError::connection("second"));
}

TEST(DriverRegistry, an_unregistered_kind_is_unsupported) {
  DriverRegistry reg;
  ConnectRequest req;
  req.type = DatabaseType::Oracle;
  auto d = run(connect_driver(reg, req));
  ASSERT_FALSE(d);
  // The error names the kind that had no factory, so a caller can report which database was asked
  // for.
  EXPECT_TRUE(d.error().is<errors::UnsupportedDatabase>());
  EXPECT_EQ(d.error().get_if<errors::UnsupportedDatabase>()->db_type, DatabaseType::Oracle);
}


#if LUMVEX_SDK_HAVE_SQLITE
TEST(DriverRegistry, connects_through_the_real_sqlite_factory) {
  testing::TempDir tmp;
  DriverRegistry reg;
  reg.register_driver(std::make_unique<sqlite::SqliteDriverFactory>());
  ConnectRequest req;
  req.type = DatabaseType::Sqlite;
  req.host = (tmp.path() / "db.sqlite").string();
  // The file does not exist yet in the fresh temporary directory, so the driver is asked to create
  // it.
  req.create_if_missing = true;
  auto d = run(connect_driver(reg, req));
  ASSERT_TRUE(d) << d.error().debug_string();
  EXPECT_TRUE(run((*d)->test_connection()));
  EXPECT_TRUE(run((*d)->close()));
}
#endif

}  // namespace
}  // namespace lumvex::sdk
