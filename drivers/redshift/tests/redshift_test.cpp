// The Redshift driver against a stand-in database on the PostgreSQL server of
// scripts/services: Redshift's catalogue view svv_columns over information_schema, its
// SUPER and VARBYTE names as domains, and standard_conforming_strings off as Redshift has it.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "../../postgres/tests/pg_test_env.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/redshift/redshift_driver.hpp"
#include "redshift_impl.hpp"

namespace asio = boost::asio;

namespace lumvex::redshift {
namespace {

using postgres::testing::cell_text;
using postgres::testing::PgEnv;
using postgres::testing::run;

// Fatal checks inside a coroutine body, where gtest's ASSERT cannot return.
#define CO_ASSERT(cond, msg)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << #cond << ": " << (msg);        \
    co_return;                                      \
  }

// Returns the row set of a statement result, or a function-local static empty QueryResult when the
// statement failed or produced no row set. Callers can then call size() or indexes without
// branching first. A failure is recorded as a nonfatal expectation carrying the error message. On
// success the returned reference points into r, so r must outlive every use of it.
const QueryResult& rows_of(const Result<StatementResult>& r) {
  // The ternary calls error() only when r holds an error, so a success never asks for an error it
  // lacks.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  static const QueryResult empty;
  if (!r || !r->rows()) return empty;
  return *r->rows();
}

// Binds a loopback acceptor to port 0 so the system picks a free port, then returns that number.
// The acceptor is destroyed on return and the port is released, so connection attempts to it are
// expected to be refused.
std::uint16_t closed_port() {
  lumvex::TestContext io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs set-up statements with a plain blocking connection; empty on success.
std::string run_sql(const PgEnv& env, const std::string& database, const std::vector<std::string>& statements) {
  // libpq takes every connection parameter as a string, so the numeric port is converted first.
  std::string port = std::to_string(env.port);
  // keys and vals are parallel arrays, each ending in nullptr as PQconnectdbParams requires. The
  // final argument 0 keeps dbname from being expanded as a connection string. sslmode is disable,
  // so these set-up connections are plain.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* vals[] = {env.host.c_str(), port.c_str(), env.user.c_str(), env.password.c_str(), database.c_str(),
                        "disable", nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  std::string err;
  // A failed connection sets err before the loop, so the loop's first check breaks out and no
  // statement is sent.
  if (PQstatus(c) != CONNECTION_OK) err = PQerrorMessage(c);
  for (const auto& s : statements) {
    // Stops at the first failing statement, so the returned text names that statement and the
    // later ones never run.
    if (!err.empty()) break;
    PGresult* r = PQexec(c, s.c_str());
    auto st = PQresultStatus(r);
    // Both COMMAND_OK and TUPLES_OK count as success, so a statement that returns rows passes as
    // well as DDL does.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = s + ": " + PQresultErrorMessage(r);
    PQclear(r);
  }
  // PQfinish runs even when the connection failed, because libpq allocates the PGconn in either
  // case.
  PQfinish(c);
  return err;
}

// Checks the connection parameters built from a request: host, port, TLS mode, timeout, session
// options, start-up variables and the root-certificate rule.
TEST(RedshiftSettings, request_maps_to_one_host_default_port_and_required_tls) {
  struct Case {
    std::optional<std::uint16_t> port;
    SslMode asked;
    std::uint16_t want_port;
    SslMode want_ssl;
  };
  // Trace of the rows: no port gives 5439; Prefer is raised to Require; an explicit 15439 is kept.
  // Disable stays Disable, so only Prefer is strengthened.
  const Case cases[] = {
      {std::nullopt, SslMode::Prefer, 5439, SslMode::Require},
      {15439, SslMode::Require, 15439, SslMode::Require},
      {std::nullopt, SslMode::Disable, 5439, SslMode::Disable},
  };
  for (const auto& c : cases) {
    ConnectRequest r;
    r.host = "warehouse.example";
    r.port = c.port;
    // The hosts list names a different host, and the result must still carry r.host, so only the
    // single host field is used.
    r.hosts = std::vector<HostEntry>{{"other.example", 1}};
    r.database = "";
    r.ssl_mode = c.asked;
    auto p = redshift_connect_params(r);
    EXPECT_EQ(p.host, "warehouse.example");
    EXPECT_EQ(p.port, c.want_port);
    EXPECT_EQ(p.ssl_mode, c.want_ssl);
    // Whatever the request, the timeout comes out as 30 seconds and the options equal the driver's
    // own constant when no environment is given.
    EXPECT_EQ(p.connect_timeout_secs, 30u);
    EXPECT_EQ(p.session_options, kRedshiftSessionOptions);
  }
  // Start-up variables: ours go after the options, so they win; only a root certificate file that exists
  // turns on the name check.
  ConnectRequest r;
  // The second part passes a RedshiftEnvironment, which carries the start-up variables.
  r.host = "h";
  RedshiftEnvironment env;
  env.options = "-c work_mem=7MB";
  env.ssl_root_cert = "/nonexistent/ca.crt";
  env.application_name = "app";
  auto p = redshift_connect_params(r, env);
  // The environment's options come first and the driver's constant follows. A setting given in
  // both places takes the later value, the driver's.
  EXPECT_EQ(p.session_options, "-c work_mem=7MB " + std::string(kRedshiftSessionOptions));
  // The root-certificate path does not exist, so no name check is turned on.
  EXPECT_FALSE(p.verify_server_name);
  EXPECT_EQ(p.application_name, "app");
  // The process id in the file name keeps concurrent test runs from sharing one temporary file.
  const auto ca = std::filesystem::temp_directory_path() / ("lumvex_rs_ca_" + std::to_string(::getpid()) + ".crt");
  // The content is never parsed here; only the file's existence is expected to matter.
  std::ofstream(ca) << "not read here";
  env.ssl_root_cert = ca.string();
  EXPECT_TRUE(redshift_connect_params(r, env).verify_server_name);
  // Removed right after the check, so nothing is left in the temporary directory.
  std::filesystem::remove(ca);
  // Without an environment argument the application name is empty.
  EXPECT_EQ(redshift_connect_params(r).application_name, "");

  // The factory reports the type, display name and default port that the connection parameters
  // use.
  RedshiftDriverFactory f;
  EXPECT_EQ(f.database_type(), DatabaseType::Redshift);
  EXPECT_EQ(f.display_name(), "Amazon Redshift");
  EXPECT_EQ(f.default_port(), std::optional<std::uint16_t>(5439));
}

// Pins the fixed metadata: its type list, operator list and capability flags.
TEST(RedshiftMetadata, fixed_types_operators_and_capabilities) {
  auto m = redshift_metadata();
  // Two calls compare equal, so the metadata is built the same way each time and carries no
  // per-call state.
  EXPECT_EQ(m, redshift_metadata());
  EXPECT_EQ(m.database_type, "redshift");
  // Exactly 13 type definitions are expected; the indexed checks below depend on this order.
  ASSERT_EQ(m.type_definitions.size(), 13u);
  EXPECT_EQ(m.type_definitions[4], (TypeDefinition{"double precision", "Double", TypeCategory::Numeric, false, false}));
  EXPECT_EQ(m.type_definitions[12], (TypeDefinition{"super", "SUPER", TypeCategory::Json, false, false}));
  EXPECT_EQ(m.type_definitions[2].has_precision, true);
  EXPECT_EQ(m.type_definitions[6].has_length, true);
  const std::vector<std::string> ops{"=", "!=", "<", ">", "<=", ">=", "LIKE", "ILIKE", "NOT LIKE", "IN", "NOT IN",
                                     "IS NULL", "IS NOT NULL", "BETWEEN"};
  EXPECT_EQ(m.operators, ops);
  // Capabilities is compared positionally as five booleans, so reordering its fields changes what
  // this line asserts.
  EXPECT_EQ(m.capabilities, (Capabilities{true, false, true, false, true}));
}

// Checks that a type text names only a type. An optional (max) or (n) suffix is accepted in either
// case. A bare suffix, a doubled suffix, a stray parenthesis, a statement separator and a trailing
// clause are refused.
TEST(RedshiftTypes, create_table_types_name_only_a_type) {
  struct Case {
    const char* type;
    bool ok;
  };
  const Case cases[] = {{"varchar(max)", true},          {"VARCHAR(MAX)", true},          {"varbyte(max)", true},
                        {"varchar(20)", true},           {"(max)", false},                {"numeric(1,2)(max)", false},
                        {"varchar(max); DROP x", false}, {"varchar(max) DEFAULT 1", false}, {"int)(max)", false}};
  // The type text is streamed on failure, so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(is_valid_redshift_type(c.type), c.ok) << c.type;
}

// Covers how one filter value becomes a SQL fragment plus one bound parameter, chosen by the kind
// of the column it is compared with.
TEST(RedshiftFilters, values_are_placeholders_in_the_form_their_column_reads) {
  struct Case {
    const char* what;
    ColumnKind kind;
    JsonValue value;
    const char* sql;
    std::optional<std::string> param;
  };
  // Traces: " 42 " on an integer column is trimmed to "42"; "+7" keeps its sign; "4 2" goes
  // through unchanged for the server to judge. A JSON number on an integer column gets a ::numeric
  // cast. "Yes" on a boolean becomes "true", but "on" and "NaN" stay text. "0xDEAD" on a
  // byte-string column becomes FROM_HEX($1) with "DEAD" bound. An odd digit count, a bare "0x",
  // non-hex digits or an Unknown kind leave the text as is. A NUL-containing string and an array
  // bind no value (nullopt).
  const Case cases[] = {
      {"integer text", ColumnKind::Integer, JsonValue::string(" 42 "), "$1", "42"},
      {"integer with sign", ColumnKind::Integer, JsonValue::string("+7"), "$1", "+7"},
      {"not an integer", ColumnKind::Integer, JsonValue::string("4 2"), "$1", "4 2"},
      {"number on integer", ColumnKind::Integer, *parse_json("1.5"), "$1::numeric", "1.5"},
      {"exponent", ColumnKind::Numeric, JsonValue::string("1.5e3"), "$1", "1.5e3"},
      {"NaN stays text", ColumnKind::Numeric, JsonValue::string("NaN"), "$1", "NaN"},
      {"yes", ColumnKind::Boolean, JsonValue::string("Yes"), "$1", "true"},
      {"on stays text", ColumnKind::Boolean, JsonValue::string("on"), "$1", "on"},
      {"hex", ColumnKind::ByteString, JsonValue::string("0xDEAD"), "FROM_HEX($1)", "DEAD"},
      {"odd hex", ColumnKind::ByteString, JsonValue::string("0xABC"), "$1", "0xABC"},
      {"bare prefix", ColumnKind::ByteString, JsonValue::string("0x"), "$1", "0x"},
      {"not hex", ColumnKind::ByteString, JsonValue::string("0xZZ"), "$1", "0xZZ"},
      {"hex on unknown", ColumnKind::Unknown, JsonValue::string("0xDEAD"), "$1", "0xDEAD"},
      {"quote and backslash", ColumnKind::Other, JsonValue::string("x\\' OR 1=1 --"), "$1", "x\\' OR 1=1 --"},
      {"nul", ColumnKind::Other, JsonValue::string(std::string("a\0b", 3)), "$1", std::nullopt},
      {"array", ColumnKind::Integer, *parse_json("[1]"), "$1", std::nullopt},
  };
  for (const auto& c : cases) {
    postgres::Params params;
    // Each call must append exactly one parameter to params and return the placeholder expression
    // that uses it.
    EXPECT_EQ(redshift_filter_value(c.kind, c.value, params), c.sql) << c.what;
    ASSERT_EQ(params.size(), 1u) << c.what;
    EXPECT_EQ(params[0], c.param) << c.what;
  }
  struct KindCase {
    const char* type;
    ColumnKind kind;
  };
  // Type names are matched after trimming and ignoring case, so " Double Precision " is Numeric.
  // numeric(18,2) is Other, not Numeric. "binary varying" is a byte string like VARBYTE, and super
  // is Other.
  const KindCase kinds[] = {{"int4", ColumnKind::Integer},     {" Double Precision ", ColumnKind::Numeric},
                            {"numeric(18,2)", ColumnKind::Other}, {"VARBYTE", ColumnKind::ByteString},
                            {"binary varying", ColumnKind::ByteString}, {"boolean", ColumnKind::Boolean},
                            {"super", ColumnKind::Other}};
  for (const auto& k : kinds) EXPECT_EQ(redshift_column_kind(k.type), k.kind) << k.type;
}

// Fixture shared by the database tests: one database per suite run and one fresh schema and driver
// per test.
class RedshiftTest : public ::testing::Test {
 protected:
  // Reads the connection settings from the environment. When they are absent, env_ stays empty and
  // every test skips in SetUp.
  static void SetUpTestSuite() {
    auto e = PgEnv::from_environment();
    if (!e) return;
    env_ = *e;
    // A random suffix gives each run its own database name, so concurrent runs do not collide.
    database_ = "lumvex_rs_" + std::to_string(std::random_device{}());
    // The database is created from the configured one, because CREATE DATABASE cannot run inside
    // the database it makes. ALTER DATABASE then makes each later session in it start with
    // standard_conforming_strings off.
    std::string err = run_sql(env_, env_.database,
                              {"CREATE DATABASE " + database_,
                               "ALTER DATABASE " + database_ + " SET standard_conforming_strings = off"});
    // The second step runs inside the new database. It adds varbyte and super domains, a from_hex
    // function and an svv_columns view. That view reports a domain's name instead of its base
    // type, so the domains show under their own names.
    if (err.empty())
      err = run_sql(env_, database_,
                    {"CREATE DOMAIN public.varbyte AS bytea", "CREATE DOMAIN public.super AS jsonb",
                     "CREATE FUNCTION public.from_hex(text) RETURNS bytea LANGUAGE sql IMMUTABLE "
                     "AS $$ SELECT decode($1, 'hex') $$",
                     "CREATE VIEW public.svv_columns AS SELECT table_schema, table_name, column_name, "
                     "ordinal_position, column_default, is_nullable, COALESCE(domain_name::text, data_type::text) "
                     "AS data_type FROM information_schema.columns"});
    // The error is kept and asserted empty in each test's SetUp, so a broken set-up fails every
    // test instead of letting them run against a partial database.
    setup_error_ = err;
  }
  static void TearDownTestSuite() {
    // WITH (FORCE) ends sessions still attached, such as pooled driver connections, which would
    // otherwise block the drop.
    if (!database_.empty()) run_sql(env_, env_.database, {"DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)"});
  }
  void SetUp() override {
    // The skip leaves the test neither passed nor failed when no server is configured.
    if (env_.host.empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set: run `scripts/services start` and source its env file";
    ASSERT_EQ(setup_error_, "");
    // A per-test schema, suffixed with up to six random digits, keeps tables of different tests
    // apart inside the shared database.
    schema = "s_" + std::to_string(std::random_device{}() % 1000000);
    // run drives the coroutine on io until it finishes, so driver is set or a failure recorded
    // before the test body starts.
    run(io, [&]() -> Task<void> {
      auto d = co_await RedshiftDriverFactory().create_driver(request());
      // On failure driver stays null, and TearDown's check then skips the close.
      if (!d) { ADD_FAILURE() << d.error().message(); co_return; }
      driver = *d;
      auto r = co_await driver->execute("CREATE SCHEMA " + schema);
      if (!r) ADD_FAILURE() << r.error().message();
    });
  }
  void TearDown() override {
    // Nothing to close when SetUp skipped or failed to connect.
    if (!driver) return;
    run(io, [&]() -> Task<void> { (void)co_await driver->close(); });
  }
  // The environment's request, retargeted to the Redshift driver and this suite's database.
  static ConnectRequest request() {
    ConnectRequest r = env_.request();
    r.type = DatabaseType::Redshift;
    r.database = database_;
    return r;
  }
  // Runs a set-up statement and records a nonfatal failure naming the SQL, so the test goes on and
  // reports later mismatches too.
  Task<void> exec(std::string sql) {
    auto r = co_await driver->execute(sql);
    if (!r) ADD_FAILURE() << sql << ": " << r.error().message();
  }

  // static inline members are shared by every test of the suite and set once in SetUpTestSuite.
  static inline PgEnv env_;
  static inline std::string database_;
  static inline std::string setup_error_;
  lumvex::TestContext io;
  DriverPtr driver;
  std::string schema;
};

// Each failed connection attempt must carry the error kind matching its cause.
TEST_F(RedshiftTest, connect_errors_are_classified) {
  run(io, [&]() -> Task<void> {
    struct Case {
      const char* what;
      ConnectRequest req;
      AppErrorKind want;
    };
    // Each request is a copy of the working one with exactly one field changed, so the failure can
    // only come from that field.
    auto wrong_password = request();
    wrong_password.password = SecretString("not-the-password");
    auto missing_db = request();
    missing_db.database = "no_such_database_here";
    auto closed = request();
    closed.port = closed_port();
    auto prefer = request();  // the stand-in has no TLS; "prefer" must not fall back to plain text
    prefer.ssl_mode = SslMode::Prefer;
    auto unknown_host = request();
    unknown_host.host = "nowhere.invalid";  // a name that never resolves
    // These cases cover credentials, name resolution, a missing database, a refused port and a TLS
    // requirement the server cannot meet.
    std::vector<Case> cases{{"wrong password", wrong_password, AppErrorKind::InvalidCredentials},
                            {"unknown host", unknown_host, AppErrorKind::HostNotFound},
                            {"missing database", missing_db, AppErrorKind::DatabaseNotFound},
                            {"closed port", closed, AppErrorKind::HostUnreachable},
                            {"prefer against plain", prefer, AppErrorKind::TlsError}};
    for (const auto& c : cases) {
      auto d = co_await RedshiftDriverFactory().create_driver(c.req);
      // An unexpected success is recorded and the loop moves on, since that result has no error to
      // inspect.
      if (d) { ADD_FAILURE() << c.what << " connected"; continue; }
      EXPECT_EQ(d.error().kind(), c.want) << c.what << ": " << d.error().message();
    }
  });
}

// Start-up variables from the environment must be in effect in the session the driver opens.
TEST_F(RedshiftTest, start_up_variables_reach_the_session) {
  run(io, [&]() -> Task<void> {
    RedshiftEnvironment env;
    env.options = "-c work_mem=7MB";
    env.application_name = "rs-app";
    // The factory takes the result byte limit and the environment, so this driver gets the options
    // and application name.
    auto d = co_await RedshiftDriverFactory(kResultByteLimit, env).create_driver(request());
    CO_ASSERT(d.has_value(), d.error().message());
    // current_setting returns text, so cell_text gives each value in double quotes. TimeZone UTC
    // and extra_float_digits 2 are expected without being set here, so they come from the driver's
    // own session options.
    auto r = co_await (*d)->execute("SELECT current_setting('work_mem'), current_setting('application_name'), "
                                    "current_setting('TimeZone'), current_setting('extra_float_digits')");
    CO_ASSERT((rows_of(r).rows.size()) == (1u), "");
    const auto& row = rows_of(r).rows[0];
    EXPECT_EQ(cell_text(row[0]), "\"7MB\"");
    EXPECT_EQ(cell_text(row[1]), "\"rs-app\"");
    EXPECT_EQ(cell_text(row[2]), "\"UTC\"");
    EXPECT_EQ(cell_text(row[3]), "\"2\"");
    (void)co_await (*d)->close();
    // Without the variable the system names no application of its own.
    auto plain = co_await driver->execute("SELECT current_setting('application_name')");
    EXPECT_EQ(cell_text(rows_of(plain).rows.at(0).at(0)), "\"\"");
  });
}

// A server that only speaks TLS, with a certificate for "localhost" from a CA made at start.
TEST(RedshiftTls, verify_full_checks_the_host_name_when_a_root_certificate_is_given) {
  // Port, CA path and credentials of the TLS-only server all come from environment variables; port
  // and CA are checked here.
  const char* port = std::getenv("LUMVEX_TEST_PGTLS_PORT");
  const char* ca = std::getenv("LUMVEX_TEST_PGTLS_CA");
  // Without them the test skips instead of failing.
  if (!port || !ca) GTEST_SKIP() << "LUMVEX_TEST_PGTLS_* not set: run `scripts/services start`";
  lumvex::TestContext io;
  run(io, [&]() -> Task<void> {
    struct Case {
      const char* what;
      const char* host;
      bool with_ca;
      std::optional<AppErrorKind> failure;
    };
    const Case cases[] = {
        {"right name", "localhost", true, std::nullopt},
        {"wrong name", "127.0.0.1", true, AppErrorKind::TlsError},
        {"no root certificate: encrypted, unchecked", "127.0.0.1", false, std::nullopt},
    };
    for (const auto& c : cases) {
      ConnectRequest r;
      r.type = DatabaseType::Redshift;
      r.host = c.host;
      // std::stoi throws on a non-numeric port, which the variable is expected never to hold.
      r.port = static_cast<std::uint16_t>(std::stoi(port));
      r.username = std::getenv("LUMVEX_TEST_PGTLS_USER");
      r.password = SecretString(std::getenv("LUMVEX_TEST_PGTLS_PASSWORD"));
      r.database = std::getenv("LUMVEX_TEST_PGTLS_DATABASE");
      r.ssl_mode = SslMode::Require;
      RedshiftEnvironment env;
      // Only the with_ca cases pass the root certificate, which per the settings test is what
      // turns the name check on.
      if (c.with_ca) env.ssl_root_cert = ca;
      auto d = co_await RedshiftDriverFactory(kResultByteLimit, env).create_driver(r);
      // Failure cases must not connect, and the error must be of the expected kind; the loop then
      // moves on.
      if (c.failure) {
        if (d) { ADD_FAILURE() << c.what << " connected"; continue; }
        EXPECT_EQ(d.error().kind(), *c.failure) << c.what << ": " << d.error().message();
        continue;
      }
      if (!d) { ADD_FAILURE() << c.what << ": " << d.error().message(); continue; }
      // pg_stat_ssl filtered by the session's own backend pid shows whether this very connection
      // is encrypted.
      auto ssl = co_await (*d)->execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
      EXPECT_EQ(cell_text(rows_of(ssl).rows.at(0).at(0)), "true") << c.what;
      (void)co_await (*d)->close();
    }
  });
}

// The chosen schema travels with each statement, so it holds on every pooled connection.
TEST_F(RedshiftTest, use_schema_prefixes_each_statement_but_not_the_pin) {
  // Shows that use_schema works by putting a search_path statement in front of each statement
  // sent, not by changing one session.
  run(io, [&]() -> Task<void> {
    // The schema name holds a double quote, written doubled inside the quoted identifier, so the
    // test also covers quoting in the prefix.
    const std::string quoted = "\"" + schema + "\"\"q\"";  // the schema <schema>"q
    co_await exec("CREATE SCHEMA " + quoted);
    co_await exec("CREATE TABLE " + quoted + ".t AS SELECT 5 AS v");
    // This pin is taken before use_schema is called; the check at the end shows statements on it
    // carry no prefix.
    auto pin = co_await driver->pin_connection();
    CO_ASSERT(pin.has_value(), pin.error().message());
    // use_schema takes the raw name with its embedded quote, so the driver does the quoting.
    CO_ASSERT((co_await driver->use_schema(schema + "\"q")).has_value(), "use_schema failed");
    // Pins keep connections out of the pool, so the statements below meet other ones.
    std::vector<std::unique_ptr<PinnedConnection>> held;
    // Each round pins one more connection, so the next execute must be served by a connection not
    // used before. current_query() shows the text actually received, with the search_path prefix
    // on every round.
    for (int i = 0; i < 3; ++i) {
      auto p = co_await driver->pin_connection();
      CO_ASSERT(p.has_value(), p.error().message());
      auto r = co_await driver->execute("SELECT v, current_query() FROM t");
      CO_ASSERT((rows_of(r).rows.size()) == (1u), "round " + std::to_string(i));
      EXPECT_EQ(cell_text(rows_of(r).rows[0][0]), "5");
      EXPECT_EQ(cell_text(rows_of(r).rows[0][1]),
                "\"SET search_path TO " + quoted + "; SELECT v, current_query() FROM t\"");
      held.push_back(std::move(*p));
    }
    // A statement on the pin is sent bare, without the schema prefix.
    auto on_pin = co_await (*pin)->execute_with_limit("SELECT current_query()", 10, LimitMode::MayStop);
    EXPECT_EQ(cell_text(rows_of(on_pin).rows.at(0).at(0)), "\"SELECT current_query()\"");
  });
}

// The statement log gives kind, length and time, never the text (it may hold a password).
TEST_F(RedshiftTest, statement_log_keeps_no_statement_text) {
  // The current filter is saved so the test can restore it for the tests that follow.
  const std::string old_filter = log::current_filter();
  // Turns on debug for the statement target only, so the capture sink sees statement records.
  ASSERT_TRUE(log::set_filter("warn,lumvexdb_drivers::redshift::statement=debug"));
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  run(io, [&]() -> Task<void> {
    // The same marker text appears in both statements, so any record containing it shows that
    // statement text leaked into the log.
    const std::string secret = "SELECT 'hunter2-secret' AS x";
    (void)co_await driver->execute(secret);
    (void)co_await driver->execute("  alter user nobody_here PASSWORD 'hunter2-secret'");
  });
  log::remove_sink(sink);
  log::set_filter(old_filter);
  // Records are read after the sink is removed, so nothing else is added while they are checked.
  const auto records = sink->records();
  std::vector<std::string> kinds;
  for (const auto& r : records) {
    // Only the statement target is checked; other targets may log anything.
    if (r.target != "lumvexdb_drivers::redshift::statement") continue;
    EXPECT_EQ(r.message.find("hunter2"), std::string::npos);
    for (const auto& f : r.fields) {
      EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << f.name;
      if (f.name == "kind") kinds.push_back(f.value);
    }
  }
  // The kind is the first keyword in upper case. The leading blanks and lower-case "alter" of the
  // second statement still give "ALTER".
  EXPECT_EQ(kinds, (std::vector<std::string>{"SELECT", "ALTER"}));
  bool has_length = false;
  for (const auto& r : records)
    for (const auto& f : r.fields) has_length = has_length || (f.name == "length" && f.value == "28");
  EXPECT_TRUE(has_length);
}

// Whether a statement returns rows is judged from its result, not from its first word.
TEST_F(RedshiftTest, statements_keep_rows_by_result_not_first_word) {
  run(io, [&]() -> Task<void> {
    EXPECT_EQ(driver->database_type(), DatabaseType::Redshift);
    EXPECT_EQ(driver->default_schema(), "public");
    // A leading comment line does not hide the SELECT; its row comes back.
    auto commented = co_await driver->execute("-- c\nSELECT 1 AS one");
    CO_ASSERT((rows_of(commented).rows.size()) == (1u), "");
    EXPECT_EQ(cell_text(rows_of(commented).rows[0][0]), "1");
    co_await exec("CREATE TABLE " + schema + ".r (id int)");
    // INSERT ... RETURNING starts with INSERT but still yields its row.
    auto returning = co_await driver->execute("INSERT INTO " + schema + ".r VALUES (7) RETURNING id");
    CO_ASSERT((rows_of(returning).rows.size()) == (1u), "");
    // 10001 generated rows are cut to 10000 and the result is marked truncated.
    auto many = co_await driver->execute("SELECT generate_series(1, 10001)");
    EXPECT_EQ(rows_of(many).rows.size(), 10000u);
    EXPECT_TRUE(rows_of(many).truncated);
    // An empty result is not marked truncated.
    auto none = co_await driver->execute("SELECT 1 WHERE false");
    EXPECT_TRUE(rows_of(none).rows.empty());
    EXPECT_FALSE(rows_of(none).truncated);
  });
}

// Statements, pins and pages show values as Redshift does, not as the PostgreSQL driver.
TEST_F(RedshiftTest, rows_are_converted_the_redshift_way_on_every_path) {
  // The same query goes through plain execute, bounded execute, a pin and the table page, and each
  // path must render the values identically.
  run(io, [&]() -> Task<void> {
    // The query yields one row of eight columns: tz, ts, n, t, j, b, vb and s.
    const std::string select =
        "SELECT '2024-01-02 03:04:05.5+02'::timestamptz AS tz, '2024-01-02 03:04:05.678'::timestamp AS ts, "
        "12.340::numeric AS n, '13:05:07.25'::time AS t, '{\"a\": 1}'::jsonb AS j, decode('00c328', 'hex') AS b, "
        "decode('dead', 'hex')::varbyte AS vb, '[1]'::super AS s";
    // Trace: 03:04:05.5 at +02 becomes 01:04:05.500 UTC, with three fraction digits. The plain
    // timestamp's fraction is dropped. The numeric keeps its scale as 12.340, and the time gets
    // three digits. Byte values show as \x plus hex, and the super value as JSON text.
    const std::vector<std::string> want{"\"2024-01-02 01:04:05.500 UTC\"", "\"2024-01-02 03:04:05\"", "\"12.340\"",
                                        "\"13:05:07.250\"", "\"{\"a\": 1}\"", "\"\\x00c328\"",
                                        "\"\\xdead\"", "\"[1]\""};
    // Compares each column position present in both the expected list and the row, and labels a
    // failure with the path and column name.
    auto check = [&](const QueryResult& q, const char* path) {
      if (q.rows.size() != 1) { ADD_FAILURE() << path << ": " << q.rows.size() << " rows"; return; }
      for (std::size_t i = 0; i < want.size() && i < q.rows[0].size(); ++i)
        EXPECT_EQ(cell_text(q.rows[0][i]), want[i]) << path << " column " << q.columns.at(i).name;
    };
    auto plain = co_await driver->execute(select);
    check(rows_of(plain), "execute");
    // The column type name is reported in upper case.
    EXPECT_EQ(rows_of(plain).columns.at(0).data_type, "TIMESTAMPTZ");
    // LIMIT 2 with a bounded limit of 1 still gives the query's single row through the bounded
    // path.
    auto bounded = co_await driver->execute_with_limit(select + " LIMIT 2", 1, LimitMode::Bounded);
    check(rows_of(bounded), "bounded");
    auto pin = co_await driver->pin_connection();
    CO_ASSERT(pin.has_value(), pin.error().message());
    auto pinned = co_await (*pin)->execute_with_limit(select, 10, LimitMode::MayStop);
    check(rows_of(pinned), "pin");

    // CREATE TABLE AS copies the column types, including the domains, so the page path reads the
    // same kinds of values.
    co_await exec("CREATE TABLE " + schema + ".v AS " + select);
    // A default page query, with no filter or sort.
    const TablePageQuery whole;
    auto page = co_await driver->select_rows(schema, "v", whole);
    CO_ASSERT(page.has_value(), page.error().message());
    check(*page, "page");
  });
}

// Filter values and edited values are bound as parameters, so quotes and backslashes are matched
// literally even when backslash escapes are active in string constants.
TEST_F(RedshiftTest, filter_and_edit_values_are_bound_with_backslash_strings_off) {
  run(io, [&]() -> Task<void> {
    // The database-level setting from SetUpTestSuite must be off in the driver's sessions.
    auto scs = co_await driver->execute("SHOW standard_conforming_strings");
    EXPECT_EQ(cell_text(rows_of(scs).rows.at(0).at(0)), "\"off\"");
    co_await exec("CREATE TABLE " + schema + ".t (id int PRIMARY KEY, x text, ok boolean)");
    // ok is true for odd ids, so rows 1 and 3 have it and row 2 does not.
    for (auto [id, x] : {std::pair{1, "a"}, {2, "b"}, {3, "c"}}) {
      RowValues row;
      row.push_back({"id", JsonValue::integer(id)});
      row.push_back({"x", JsonValue::string(x)});
      row.push_back({"ok", JsonValue::boolean(id % 2 == 1)});
      auto ins = co_await driver->insert_row(schema, "t", row);
      if (!ins) ADD_FAILURE() << ins.error().message();
    }
    // Row 4 holds a backslash followed by a quote, and ok is left out, so it is NULL.
    RowValues odd;
    odd.push_back({"id", JsonValue::integer(4)});
    odd.push_back({"x", JsonValue::string("\\'")});
    EXPECT_TRUE((co_await driver->insert_row(schema, "t", odd)).has_value());

    struct Case {
      const char* what;
      Filter filter;
      std::size_t rows;
    };
    // Traces: the quote-and-comment text matches no row. The backslash-quote value matches row 4
    // exactly. IN [1, 3] gives 2 rows, and NOT IN [1, 3] gives ids 2 and 4. BETWEEN 2 and 4 gives
    // 3 rows. ok = true gives ids 1 and 3.
    const Case cases[] = {
        {"injection", {"x", FilterOperator::Eq, JsonValue::string("x\\' OR 1=1 --")}, 0},
        {"backslash quote", {"x", FilterOperator::Eq, JsonValue::string("\\'")}, 1},
        {"in", {"id", FilterOperator::In, *parse_json("[1, 3]")}, 2},
        {"not in", {"id", FilterOperator::NotIn, *parse_json("[1, 3]")}, 2},
        {"between", {"id", FilterOperator::Between, *parse_json("[2, 4]")}, 3},
        {"bool", {"ok", FilterOperator::Eq, JsonValue::boolean(true)}, 2},
    };
    for (const auto& c : cases) {
      TablePageQuery q;
      q.filters = {c.filter};
      auto page = co_await driver->select_rows(schema, "t", q);
      if (!page) { ADD_FAILURE() << c.what << ": " << page.error().message(); continue; }
      EXPECT_EQ(page->rows.size(), c.rows) << c.what;
      // The count over the same filters must agree with the page.
      auto n = co_await driver->count_rows(schema, "t", q.filters);
      // value_or(999) turns a failed count into a mismatch instead of a crash.
      EXPECT_EQ(n.value_or(999), c.rows) << c.what;
    }
    RowValues change;
    change.push_back({"x", JsonValue::string("O'B\\")});
    // The key names its column, and a composite key with one part addresses row 2.
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"id", CellValue::integer(2)}}};
    EXPECT_EQ((co_await driver->update_row(schema, "t", key, change)).value_or(0), 1u);
    auto back = co_await driver->execute("SELECT x FROM " + schema + ".t WHERE id IN (2, 4) ORDER BY id");
    CO_ASSERT((rows_of(back).rows.size()) == (2u), "");
    EXPECT_EQ(cell_text(rows_of(back).rows[0][0]), "\"O'B\\\"");
    EXPECT_EQ(cell_text(rows_of(back).rows[1][0]), "\"\\'\"");
    // Exactly one row is reported deleted, the row updated above.
    EXPECT_EQ((co_await driver->delete_row(schema, "t", key)).value_or(0), 1u);
  });
}

// A batch goes as multi-row INSERTs (rows of defaults one at a time), each row with the
// outcome it would have alone.
TEST_F(RedshiftTest, batched_rows_get_the_outcome_each_would_get_alone) {
  // Each case rebuilds the table and inserts 1500 rows in one call, then compares the per-row
  // failures and the stored rows with the expected outcome.
  run(io, [&]() -> Task<void> {
    constexpr std::size_t kRows = 1500;
    struct Case {
      const char* what;
      std::vector<std::size_t> bad;  // rows whose NOT NULL column gets a NULL
      bool no_columns = false;       // rows that name no column
    };
    // every lists each index, for the case where each row is bad.
    std::vector<std::size_t> every(kRows);
    for (std::size_t i = 0; i < kRows; ++i) every[i] = i;
    const std::vector<Case> cases = {{"all good", {}},
                                     {"one bad row in the middle", {kRows / 2}},
                                     {"all bad", every},
                                     {"rows of defaults", {}, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      co_await exec("DROP TABLE IF EXISTS " + schema + ".batch_t");
      // id defaults to 7 and v is NOT NULL with default 'd', so rows naming no column all try to
      // use key 7.
      co_await exec("CREATE TABLE " + schema + ".batch_t (id int PRIMARY KEY DEFAULT 7, v text NOT NULL DEFAULT 'd')");
      std::vector<RowValues> rows;
      std::vector<std::size_t> want_failed;
      std::size_t good = 0;
      for (std::size_t i = 0; i < kRows; ++i) {
        RowValues row;
        // A row is bad when its index is in the case's list; such a row gets NULL for v.
        const bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
        if (!c.no_columns) {
          row.push_back({"id", JsonValue::integer(static_cast<std::int64_t>(i))});
          // Each good v is distinct and holds a quote and a backslash, so count(DISTINCT v) also
          // checks that each value went in whole.
          row.push_back({"v", bad ? JsonValue::null() : JsonValue::string("it's \\ " + std::to_string(i))});
        }
        rows.push_back(std::move(row));
        // Rows of defaults all take the key 7: the first goes in.
        if (bad || (c.no_columns && i > 0)) want_failed.push_back(i);
        else ++good;
      }
      // insert_rows returns one outcome per input row, in input order.
      auto out = co_await driver->insert_rows(schema, "batch_t", rows);
      CO_ASSERT(out.has_value(), out.error().message());
      std::vector<std::size_t> failed;
      for (std::size_t i = 0; i < out->size(); ++i)
        if (out->error(i)) failed.push_back(i);
      EXPECT_EQ(failed, want_failed);
      // Both counts must equal the number of good rows. For rows of defaults that is 1: one row
      // whose v is 'd'.
      auto n = co_await driver->execute("SELECT count(*), count(DISTINCT v) FROM " + schema + ".batch_t");
      CO_ASSERT(rows_of(n).rows.size() == 1u, "");
      EXPECT_EQ(cell_text(rows_of(n).rows[0][0]), std::to_string(good));
      EXPECT_EQ(cell_text(rows_of(n).rows[0][1]), std::to_string(good));
    }
  });
}

// Count and page travel together; a failing count leaves the session usable.
TEST_F(RedshiftTest, pages_count_and_filter_byte_strings_in_one_round_trip) {
  run(io, [&]() -> Task<void> {
    // Builds 120 rows where even ids hold one byte value, odd ids another, and n is ten times the
    // id.
    co_await exec("CREATE TABLE " + schema + ".b (id int PRIMARY KEY, vb varbyte, n int)");
    co_await exec("INSERT INTO " + schema + ".b SELECT g, decode(CASE WHEN g % 2 = 0 THEN 'dead' ELSE 'beef' END, "
                  "'hex'), g * 10 FROM generate_series(1, 120) g");
    struct Case {
      const char* what;
      std::vector<Filter> filters;
      std::uint32_t page;
      std::size_t rows;
      std::uint64_t total;
      std::optional<std::int64_t> first_id;
    };
    std::vector<SortSpec> by_id{{"id", SortDirection::Asc}};
    // Traces at 50 per page: page 3 holds ids 101 to 120, so 20 rows. Page 0 acts as page 1. Page
    // 9 is empty but the total stays 120. 0xDEAD on the varbyte column matches the 60 even ids,
    // first id 2. 0xDEA has an odd digit count, stays text and matches nothing. Between "15" and
    // "40" on n gives n 20, 30 and 40, which are ids 2 to 4.
    const std::vector<Case> cases{
        {"page 3 of 50", {}, 3, 20, 120, 101},
        {"page 0 is page 1", {}, 0, 50, 120, 1},
        {"past the end", {}, 9, 0, 120, std::nullopt},
        {"hex on varbyte", {{"vb", FilterOperator::Eq, JsonValue::string("0xDEAD")}}, 1, 50, 60, 2},
        {"odd hex stays text", {{"vb", FilterOperator::Eq, JsonValue::string("0xDEA")}}, 1, 0, 0, std::nullopt},
        {"text integer and between", {{"n", FilterOperator::Between, *parse_json("[\"15\", \"40\"]")}}, 1, 3, 3, 2},
    };
    for (const auto& c : cases) {
      TablePageQuery q;
      q.page = c.page;
      q.page_size = 50;
      q.sort = by_id;
      q.filters = c.filters;
      auto page = co_await driver->select_rows(schema, "b", q);
      if (!page) { ADD_FAILURE() << c.what << ": " << page.error().message(); continue; }
      EXPECT_EQ(page->rows.size(), c.rows) << c.what;
      // total_rows arrives with the page itself, without a separate call.
      EXPECT_EQ(page->total_rows, std::optional<std::uint64_t>(c.total)) << c.what;
      EXPECT_EQ(page->columns.size(), 3u) << c.what;
      // The first id is checked only when rows came back, so the empty cases skip it.
      if (c.first_id && !page->rows.empty()) {
        EXPECT_EQ(cell_text(page->rows[0][0]), std::to_string(*c.first_id)) << c.what;
      }
      // count_rows on its own must give the same total as the page.
      auto n = co_await driver->count_rows(schema, "b", c.filters);
      EXPECT_EQ(n.value_or(999), c.total) << c.what;
    }
    // Text that is not an integer on the int id column must make the server refuse the page.
    TablePageQuery bad;
    bad.filters = {{"id", FilterOperator::Eq, JsonValue::string("abc")}};
    auto refused = co_await driver->select_rows(schema, "b", bad);
    CO_ASSERT(!refused.has_value(), "a text id was accepted");
    // The refusal is reported as a Query error, not as a connection error.
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Query);
    // Every pooled connection is still good for the next page.
    const TablePageQuery first_page;
    // Six more pages, each expected to run on whichever pooled connection comes up, so none may
    // have been left unusable by the refused page.
    for (int i = 0; i < 6; ++i) {
      auto again = co_await driver->select_rows(schema, "b", first_page);
      CO_ASSERT(again.has_value(), again.error().message());
      EXPECT_EQ(again->total_rows, std::optional<std::uint64_t>(120));
    }
  });
}

// Checks catalogue reads: tables, columns, foreign keys paired by key position, constraints,
// indexes and view text.
TEST_F(RedshiftTest, catalogue_pairs_keys_by_position_and_keeps_tables_apart) {
  run(io, [&]() -> Task<void> {
    // The primary key lists b before a, so the key order differs from the column order.
    co_await exec("CREATE TABLE " + schema + ".p (a int, b int, doc super, PRIMARY KEY (b, a))");
    // c's two-column foreign key (x, y) refers to p's key columns (b, a), paired by position, and
    // has a unique constraint declared as (y, x).
    co_await exec("CREATE TABLE " + schema + ".c (id int, x int, y int, CONSTRAINT c_fk FOREIGN KEY (x, y) "
                  "REFERENCES " + schema + ".p (b, a) ON UPDATE CASCADE, CONSTRAINT u_zy UNIQUE (y, x))");
    // A CHECK on another table named like c's foreign key must not take c_fk's columns.
    co_await exec("CREATE TABLE " + schema + ".d (n int NOT NULL DEFAULT 4, CONSTRAINT c_fk CHECK (n > 0))");
    // A view, so get_tables has to report one non-table.
    co_await exec("CREATE VIEW " + schema + ".v AS SELECT 1 AS one");

    // Four relations are expected, with the view fourth, as it is in name order c, d, p, v.
    auto tables = co_await driver->get_tables(schema);
    CO_ASSERT(tables.has_value(), tables.error().message());
    CO_ASSERT((tables->size()) == (4u), "");
    EXPECT_EQ((*tables)[3].name, "v");
    EXPECT_EQ((*tables)[3].table_type, TableType::View);
    // No row count estimate is given.
    EXPECT_FALSE((*tables)[0].row_count_estimate.has_value());

    auto cols = co_await driver->get_columns(schema, "p");
    CO_ASSERT(cols.has_value(), cols.error().message());
    CO_ASSERT((cols->size()) == (3u), "");
    // Column a is part of the key, so it is marked as key and not nullable.
    EXPECT_TRUE((*cols)[0].is_primary_key);
    EXPECT_FALSE((*cols)[0].nullable);
    // The super column is reported by the domain name that svv_columns gives.
    EXPECT_EQ((*cols)[2].data_type, "super");
    EXPECT_TRUE((*cols)[2].nullable);
    auto dcols = co_await driver->get_columns(schema, "d");
    CO_ASSERT(dcols && dcols->size() == 1u, "");
    // The default comes back as the text 4.
    EXPECT_EQ((*dcols)[0].default_value, std::optional<std::string>("4"));
    EXPECT_FALSE((*dcols)[0].is_primary_key);

    // One entry per column pair: x refers to b and y to a, by position.
    auto fks = co_await driver->get_foreign_keys(schema, "c");
    CO_ASSERT(fks.has_value(), fks.error().message());
    CO_ASSERT((fks->size()) == (2u), "");
    EXPECT_EQ((*fks)[0].column, "x");
    EXPECT_EQ((*fks)[0].referenced_column, "b");
    EXPECT_EQ((*fks)[1].column, "y");
    EXPECT_EQ((*fks)[1].referenced_column, "a");
    EXPECT_EQ((*fks)[0].on_update, std::optional<ReferentialAction>(ReferentialAction::Cascade));
    // ON DELETE was not given, so it reads as NoAction.
    EXPECT_EQ((*fks)[0].on_delete, std::optional<ReferentialAction>(ReferentialAction::NoAction));

    auto cons = co_await driver->get_constraints(schema, "c");
    CO_ASSERT(cons.has_value(), cons.error().message());
    // Both of c's constraints, the foreign key and the unique one declared as (y, x), are expected
    // to list x then y.
    for (const auto& k : *cons) {
      EXPECT_EQ(k.columns, (std::vector<std::string>{"x", "y"})) << k.name;
    }
    EXPECT_EQ(cons->size(), 2u);
    auto dcons = co_await driver->get_constraints(schema, "d");
    // d has a CHECK that shares the name c_fk, plus NOT NULL. The expected empty list shows that
    // neither is reported, and that c's foreign key does not show up under d.
    EXPECT_TRUE(dcons && dcons->empty());

    // asked repeats c. Three entries come back: the first c's two keys, p's empty list, and an
    // empty list for the repeated c.
    const std::vector<std::string> asked{"c", "p", "c"}, none, two{"p", "c"};
    auto all = co_await driver->get_all_foreign_keys(schema, asked);
    CO_ASSERT(all.has_value(), all.error().message());
    CO_ASSERT((all->size()) == (3u), "");
    EXPECT_EQ((*all)[0].second.size(), 2u);
    EXPECT_TRUE((*all)[1].second.empty());
    EXPECT_TRUE((*all)[2].second.empty());
    // An empty name list gives an empty result, not an error.
    auto no_fks = co_await driver->get_all_foreign_keys(schema, none);
    EXPECT_TRUE(no_fks && no_fks->empty());
    // No indexes are reported for a table. The batch call still returns one entry for each of the
    // two names.
    auto no_idx = co_await driver->get_indexes(schema, "p");
    EXPECT_TRUE(no_idx && no_idx->empty());
    auto idx = co_await driver->get_all_indexes(schema, two);
    CO_ASSERT(idx && idx->size() == 2u, "");

    // The view's definition is returned as a full CREATE VIEW statement with quoted names and a
    // closing semicolon.
    auto def = co_await driver->get_view_definition(schema, "v");
    CO_ASSERT(def && *def, "no view definition");
    // The catalogue pads its text with a leading blank; the statement comes without it.
    EXPECT_EQ(**def, "CREATE VIEW \"" + schema + "\".\"v\" AS\nSELECT 1 AS one;");
    // For a table the call succeeds but holds no definition.
    auto not_view = co_await driver->get_view_definition(schema, "p");
    EXPECT_TRUE(not_view && !*not_view);

    // An unknown table gives an empty column list, not an error.
    auto missing = co_await driver->get_columns(schema, "nope");
    EXPECT_TRUE(missing && missing->empty());
  });
}

// The generated DDL keeps the declared key order, and running it in another schema gives identical
// DDL back.
TEST_F(RedshiftTest, table_ddl_keeps_key_order_and_regenerates_identically) {
  run(io, [&]() -> Task<void> {
    // p's primary key is (b, a) so that c's foreign key must refer to it in that order.
    co_await exec("CREATE TABLE " + schema + ".p (a int, b int, PRIMARY KEY (b, a))");
    // The C++ text gives E'a\\' in SQL, so the stored default is a followed by one backslash.
    co_await exec("CREATE TABLE " + schema + ".c (x int, y int, z text DEFAULT E'a\\\\' UNIQUE, PRIMARY KEY (y, x), "
                  "FOREIGN KEY (x, y) REFERENCES " + schema + ".p (b, a) ON UPDATE CASCADE)");
    auto ddl = co_await driver->get_table_ddl(schema, "c");
    CO_ASSERT(ddl.has_value(), ddl.error().message());
    // Key columns come out NOT NULL, the primary key keeps the order (y, x), and constraint names
    // are the server's defaults.
    const std::string want = "CREATE TABLE \"" + schema + "\".\"c\" (\n"
        "    \"x\" integer NOT NULL,\n"
        "    \"y\" integer NOT NULL,\n"
        // With backslash strings off the server writes the default's backslash doubled.
        "    \"z\" text DEFAULT 'a\\\\'::text,\n"
        "    CONSTRAINT \"c_pkey\" PRIMARY KEY (\"y\", \"x\"),\n"
        "    CONSTRAINT \"c_z_key\" UNIQUE (\"z\"),\n"
        "    CONSTRAINT \"c_x_y_fkey\" FOREIGN KEY (\"x\", \"y\") REFERENCES \"" + schema +
        "\".\"p\" (\"b\", \"a\") ON UPDATE CASCADE\n);";
    EXPECT_EQ(*ddl, want);
    co_await exec("CREATE VIEW " + schema + ".v AS SELECT 1 AS one");
    auto view = co_await driver->get_table_ddl(schema, "v");
    // A view must give exactly this NotSupported error. A success is turned into an unrelated
    // error so that the comparison fails.
    EXPECT_EQ((view ? AppError::query("") : view.error()), AppError::not_supported("get_table_ddl for relkind=v (" + schema + ".v)"));
    auto missing = co_await driver->get_table_ddl(schema, "nope");
    // A missing relation must give this Query error, with the qualified name, built the same way.
    EXPECT_EQ((missing ? AppError::query("") : missing.error()), AppError::query("relation not found: " + schema + ".nope"));

    // The same script in a fresh schema gives the same script back.
    const std::string other = schema + "_b";
    co_await exec("CREATE SCHEMA " + other);
    co_await exec("CREATE TABLE " + other + ".p (a int, b int, PRIMARY KEY (b, a))");
    std::string script = *ddl;
    // Replaces each quoted occurrence of the schema name with the other schema's, so the script
    // targets the new schema.
    for (std::size_t at = 0; (at = script.find("\"" + schema + "\"", at)) != std::string::npos; at += other.size())
      script.replace(at, schema.size() + 2, "\"" + other + "\"");
    // Runs the generated script, so the DDL must be valid SQL as produced.
    co_await exec(script);
    auto again = co_await driver->get_table_ddl(other, "c");
    CO_ASSERT(again.has_value(), again.error().message());
    std::string expected = *again;
    // The second DDL is mapped back to the first schema's name and must then equal the first DDL
    // exactly.
    for (std::size_t at = 0; (at = expected.find("\"" + other + "\"", at)) != std::string::npos; at += schema.size())
      expected.replace(at, other.size() + 2, "\"" + schema + "\"");
    EXPECT_EQ(expected, *ddl);
  });
}

// Cancelling a slow statement on a pin must end it quickly and leave the pin ready for the next
// statement.
TEST_F(RedshiftTest, pinned_sleep_is_cancelled_and_the_pin_answers_again) {
  run(io, [&]() -> Task<void> {
    auto pin = co_await driver->pin_connection();
    CO_ASSERT(pin.has_value(), pin.error().message());
    // The handle is taken before the statement starts, so it can be used while execute_with_limit
    // is waiting.
    auto handle = (*pin)->cancel_handle();
    auto ex = co_await asio::this_coro::executor;
    // The spawned coroutine waits 200 ms and then cancels. It captures by reference, which holds
    // because the outer coroutine stays suspended in the slow statement until the cancel lands.
    asio::co_spawn(ex, [&]() -> Task<void> {
      asio::steady_timer t(ex, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      co_await handle->cancel();
    }, asio::detached);
    auto started = std::chrono::steady_clock::now();
    // pg_sleep(30) must end within 2 seconds and report failure, which can only come from the
    // cancel.
    auto slow = co_await (*pin)->execute_with_limit("SELECT pg_sleep(30)", 10, LimitMode::MayStop);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(slow.has_value());
    // After the cancel the pin reports itself usable, and a following SELECT 1 returns 1.
    EXPECT_TRUE((*pin)->is_usable());
    auto one = co_await (*pin)->execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
    EXPECT_EQ(cell_text(rows_of(one).rows.at(0).at(0)), "1");
  });
}

// A read that loses its connection is sent again on another one; a write that loses its connection
// is not.
TEST_F(RedshiftTest, lost_connection_resends_a_read_but_not_a_write) {
  run(io, [&]() -> Task<void> {
    co_await exec("CREATE TABLE " + schema + ".w (id int)");
    // The pool's idle connection ends its own server process when the statement runs on it.
    auto idle_pid = [&]() -> Task<std::string> {
      auto p = co_await driver->pin_connection();
      co_return cell_text(rows_of(co_await (*p)->execute_with_limit("SELECT pg_backend_pid()", 1, LimitMode::MayStop)).rows.at(0).at(0));
    };
    auto pid = co_await idle_pid();
    // The view ends its own backend when it runs on that pid, and yields 42 on any other
    // connection.
    co_await exec("CREATE VIEW " + schema + ".ends AS SELECT CASE WHEN pg_backend_pid() = " + pid +
                  " THEN pg_terminate_backend(" + pid + ")::int ELSE 42 END AS v");
    // The first attempt lands on the idle connection, which ends itself. 42 means the read was
    // sent again on another connection.
    auto read = co_await driver->execute("SELECT v FROM " + schema + ".ends");
    EXPECT_EQ(cell_text(rows_of(read).rows.at(0).at(0)), "42");

    pid = co_await idle_pid();
    // The same trap in an INSERT must fail and not be sent again, so the table stays empty.
    auto write = co_await driver->execute("INSERT INTO " + schema + ".w SELECT CASE WHEN pg_backend_pid() = " + pid +
                                          " THEN pg_terminate_backend(" + pid + ")::int ELSE 1 END");
    EXPECT_FALSE(write.has_value());
    auto n = co_await driver->count_rows(schema, "w", {});
    // value_or(99) makes a failed count show as a mismatch.
    EXPECT_EQ(n.value_or(99), 0u);
  });
}

// Text defaults with quotes and backslashes come back as written, with backslash escapes on
// (the database's setting, as Redshift has it) and off.
TEST_F(RedshiftTest, create_table_defaults_read_back_whatever_the_string_setting) {
  // The defaults hold backslashes, quotes and a value wrapped in single quotes.
  const std::string defaults[] = {"C:\\dir\\", "it's \\' here", "'quoted \\n'", "\\\\", "plain"};
  // The wanted values equal the defaults except the third, whose surrounding single quotes are
  // dropped.
  const std::string wanted[] = {"C:\\dir\\", "it's \\' here", "quoted \\n", "\\\\", "plain"};
  std::vector<Column> cols;
  Column id;
  id.name = "id";
  id.data_type = "int";
  id.is_primary_key = true;
  cols.push_back(id);
  // Columns d0 to d4 are nullable varchar(40), each with one of the defaults.
  for (std::size_t i = 0; i < std::size(defaults); ++i) {
    Column c;
    c.name = "d" + std::to_string(i);
    c.data_type = "varchar(40)";
    c.nullable = true;
    c.default_value = defaults[i];
    cols.push_back(c);
  }
  // Inserts only id, so each d column takes its default. The values must then read back as wanted.
  auto check_row = [&](const std::string& table) -> Task<void> {
    co_await exec("INSERT INTO " + schema + "." + table + " (id) VALUES (1)");
    auto r = co_await driver->execute("SELECT d0, d1, d2, d3, d4 FROM " + schema + "." + table);
    const QueryResult& q = rows_of(r);
    CO_ASSERT(q.rows.size() == 1u, table);
    for (std::size_t i = 0; i < std::size(wanted); ++i) EXPECT_EQ(q.rows[0].cell(i).text(), wanted[i]) << table << " " << i;
  };
  run(io, [&]() -> Task<void> {
    // The first table is made through the driver, whose sessions have backslash escapes active.
    auto made = co_await driver->create_table(schema, "defaults", cols);
    CO_ASSERT(made.has_value(), made.error().message());
    co_await check_row("defaults");
  });
  // The same column texts with backslashes read literally in plain strings.
  std::vector<std::string> defs;
  // The same column definitions the driver uses, taken as text for a session with
  // standard_conforming_strings on.
  for (const auto& c : cols) defs.push_back(redshift_column_definition(c));
  // The SET and the CREATE run on one plain libpq connection, so the table is made with the
  // setting on.
  ASSERT_EQ(run_sql(env_, database_,
                    {"SET standard_conforming_strings = on",
                     "CREATE TABLE " + schema + ".defaults_on (" + postgres::join(defs, ", ") + ")"}),
            "");
  // Both tables must read back the same wanted values.
  run(io, [&]() -> Task<void> { co_await check_row("defaults_on"); });
}

TEST(RedshiftDriverText, seed_from_sql_is_not_supported_on_redshift) {
  // The driver is built with a null first argument. The test expects seed_from_sql to fail anyway.
  RedshiftDriver driver(nullptr, kResultByteLimit);
  lumvex::TestContext io;
  run(io, [&]() -> Task<void> {
    auto r = co_await driver.seed_from_sql("SELECT 1");
    CO_ASSERT(!r.has_value(), "seeded");
    // The error must be NotSupported, and its feature text must name the operation and Redshift.
    const auto* e = r.error().get_if<errors::NotSupported>();
    CO_ASSERT(e != nullptr, r.error().message());
    EXPECT_EQ(e->feature, "seed_from_sql on Redshift");
  });
}

// Type texts carrying extra SQL must be refused by create_table, while real type names go through.
TEST_F(RedshiftTest, create_table_refuses_type_text_that_is_not_a_type) {
  run(io, [&]() -> Task<void> {
    struct Case {
      const char* type;
      bool ok;
    };
    // Two real types succeed. A statement separator, a DEFAULT clause and a separator after (MAX)
    // must each fail.
    const Case cases[] = {{"varchar(20)", true},           {"numeric(10,2)", true},
                          {"int); DROP TABLE x; --", false}, {"text DEFAULT 'a'", false},
                          {"varchar(MAX); DROP TABLE x", false}};
    int k = 0;
    for (const auto& c : cases) {
      Column col;
      col.name = "v";
      col.data_type = c.type;
      col.nullable = true;
      std::vector<Column> cols{col};
      // Each case gets its own table name from the counter, so an accepted case does not collide
      // with the next.
      auto r = co_await driver->create_table(schema, "made" + std::to_string(k++), cols);
      EXPECT_EQ(r.has_value(), c.ok) << c.type;
      // A refused type must be reported as a Query error.
      if (!c.ok && !r) {
        EXPECT_EQ(r.error().kind(), AppErrorKind::Query) << c.type;
      }
    }
  });
}

}  // namespace
}  // namespace lumvex::redshift
