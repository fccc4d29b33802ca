/*
 * Tests connection validation and the connection routes. The free validators for SQLite paths,
 * hosts and whole connect requests are run against tables of inputs, each with the exact refusal
 * it must give. The connect, session, disconnect, metadata, demo and switch-database handlers are
 * then driven through the RouteTest fixture's request and call helpers. The handler tests share
 * the fixture's session store, temp directory and state, so a token returned by one call is passed
 * to later calls to check which sessions survive and which end. connect_sample supplies a ready
 * SQLite session wherever the connect itself is not under test.
 */
#include <unistd.h>
#include <filesystem>
#include <gtest/gtest.h>

#include "lumvex/core/log.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

// One row of the path table: the text given to validate_sqlite_path and the exact message a
// refusal must carry.
struct PathCase {
  std::string path;
  std::string refusal;  // empty: accepted
};

TEST(ConnectValidation, sqlite_paths_refuse_shares_climbs_and_system_directories) {
  const std::string win = "SQLite path is not permitted under a sensitive Windows system directory";
  const std::string sys = "SQLite path is not permitted under a sensitive system directory";
  const std::string share = "SQLite path must not be a UNC / network share \u2014 opening one would leak SMB credentials";
  const std::string climb = "SQLite path must not contain '..' segments";
  // Near-misses sit next to matches. A name that only starts like a refused directory
  // (ProgramData2, etcetera) or a relative etc/ passes. A change of case, a bare directory,
  // forward slashes on a drive path and extra leading slashes are still refused. '..' is refused
  // only as a whole segment, so '..x.db' passes.
  const std::vector<PathCase> cases = {
      {R"(C:\Windows\System32\config\SAM)", win}, {"z:/WINDOWS/system32/CONFIG/x.db", win},
      {R"(C:\ProgramData)", win},                 {R"(C:\ProgramData2\x.db)", ""},
      {R"(C:\Users\me\x.db)", ""},                {"/etc/passwd", sys},
      {"/ETC/x.db", sys},                         {"/etc", sys},
      {"/etcetera/x.db", ""},                     {"etc/x.db", ""},
      {R"(\\server\share\x.db)", share},          {"//server/share/x.db", share},
      {"///etc/passwd", sys},                     {"data/../x.db", climb},
      {R"(..\x.db)", climb},                      {"..x.db", ""},
      {"./data/x.db", ""},                        {":memory:", ""},
      {"main", ""},                               {"", ""},
      {"/tmp/x/../../etc/passwd", climb},         {"/home/me/db.sqlite", ""},
  };
  // Accepted cases only need a value. Refused cases must also match the exact connection error,
  // and ASSERT_FALSE stops the test before error() would be read from a success.
  for (const auto& c : cases) {
    auto r = validate_sqlite_path(c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), AppError::connection(c.refusal)) << c.path;
    }
  }
}

TEST(ConnectValidation, sqlite_paths_are_checked_where_their_links_lead) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps test runs that overlap from sharing the same links.
  fs::path dir = fs::temp_directory_path() / ("lumvex-links-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // One link to a directory and one to a file both lead under /etc, while the text of each path
  // names only the temp directory. The check must therefore follow links rather than read the
  // written path.
  fs::create_directory_symlink("/etc", dir / "conf");
  fs::create_symlink("/etc/hosts", dir / "hosts.db");
  const AppError sys = AppError::connection("SQLite path is not permitted under a sensitive system directory");
  EXPECT_EQ(validate_sqlite_path((dir / "conf" / "x.db").string()).error(), sys);
  EXPECT_EQ(validate_sqlite_path((dir / "hosts.db").string()).error(), sys);
  // plain.db is never created, so a path whose target does not exist yet must still be accepted.
  EXPECT_TRUE(validate_sqlite_path((dir / "plain.db").string()));
  // remove_all deletes the links themselves and does not follow them into /etc.
  fs::remove_all(dir);
}

// Builds the smallest ConnectRequest the validators need, with type, host and optional driver
// options; every other field keeps its default.
ConnectRequest request_of(DatabaseType type, std::string host, std::optional<AdvancedOptions> opts = {}) {
  ConnectRequest r;
  r.type = type;
  r.host = std::move(host);
  r.advanced_options = std::move(opts);
  return r;
}

TEST(ConnectValidation, hosts_options_and_engines_are_checked_in_order) {
  const std::string meta = "Cloud instance metadata endpoints are not permitted as a database host";
  struct Case {
    ConnectRequest req;
    std::string refusal;
  };
  // The main host in this case is an ordinary name, so the Unix socket refusal can only come from
  // checking the failover partner as a host too.
  MssqlAdvancedOptions failover;
  failover.failover_partner = "/var/run/sock";
  OracleAdvancedOptions blank_override;
  // A value made only of whitespace counts as empty.
  blank_override.connection_string_override = "   ";
  OracleAdvancedOptions good_override;
  // With a usable Oracle override the request's own host is not refused: the case using it below
  // passes although the host is the metadata address.
  good_override.connection_string_override = "(DESCRIPTION=(ADDRESS=(HOST=db)))";
  std::vector<Case> cases;
  cases.push_back({request_of(DatabaseType::Postgres, "169.254.169.254"), meta});
  // Surrounding spaces and a trailing dot are stripped before the host is compared.
  cases.push_back({request_of(DatabaseType::Postgres, " 169.254.169.254. "), meta});
  // Host lists are split on commas, and names are matched without regard to case, so the second
  // entry alone causes the refusal.
  cases.push_back({request_of(DatabaseType::Mysql, "db1:3306,METADATA.GOOGLE.INTERNAL"), meta});
  // The host list splits off the port, so the address is refused with one as well.
  cases.push_back({request_of(DatabaseType::Postgres, "169.254.169.254:80"), meta});
  // The options variant must match the connection type exactly. Redshift with Postgres options is
  // refused just as SQLite is.
  cases.push_back({request_of(DatabaseType::Sqlite, "/tmp/x.db", AdvancedOptions{PostgresAdvancedOptions{}}),
                   "advanced_options.driver does not match connection type Sqlite"});
  cases.push_back({request_of(DatabaseType::Redshift, "rs.example", AdvancedOptions{PostgresAdvancedOptions{}}),
                   "advanced_options.driver does not match connection type Redshift"});
  cases.push_back({request_of(DatabaseType::Oracle, "db", AdvancedOptions{blank_override}),
                   "connection_string_override must not be empty"});
  cases.push_back({request_of(DatabaseType::Oracle, "169.254.169.254", AdvancedOptions{good_override}), ""});
  cases.push_back({request_of(DatabaseType::Mssql, "sql.example", AdvancedOptions{failover}),
                   "Unix socket paths are not permitted as a database host"});
  // The host is an allowed path here; the refusal comes from the database field, which for SQLite
  // is checked as a path as well.
  auto sqlite_db = request_of(DatabaseType::Sqlite, "/tmp/ok.db");
  sqlite_db.database = "/etc/x.db";
  cases.push_back({sqlite_db, "SQLite path is not permitted under a sensitive system directory"});
  // validate_db_host on its own accepts the address with a port attached. Refusing it with a port
  // depends on the request check splitting the list first.
  EXPECT_TRUE(validate_db_host(DatabaseType::Postgres, "169.254.169.254:80").has_value());
  // For SQLite the host is a file path, so the metadata address is not refused by the host check.
  EXPECT_TRUE(validate_db_host(DatabaseType::Sqlite, "169.254.169.254").has_value());
  for (const auto& c : cases) {
    auto r = validate_connect_request(c.req);
    if (c.refusal.empty()) {
      // On an unexpected refusal the message is printed beside the host to show which rule fired.
      EXPECT_TRUE(r.has_value()) << c.req.host << " " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.req.host;
      EXPECT_EQ(r.error(), AppError::connection(c.refusal)) << c.req.host << " " << r.error().debug_string();
    }
  }
}

// The refusal follows where a host really leads, for every entry of a list and for the
// hosts of an Oracle connection text.
TEST(ConnectValidation, metadata_addresses_are_refused_however_spelled) {
  // Wraps a connection text as an Oracle override on a request whose own host is harmless, so any
  // refusal must come from the text.
  auto oracle = [](std::string text) {
    OracleAdvancedOptions o;
    o.connection_string_override = std::move(text);
    return request_of(DatabaseType::Oracle, "db.example", AdvancedOptions{o});
  };
  MssqlAdvancedOptions partner;
  // The partner address differs from the metadata one but lies in the same link-local range, and
  // it is still refused.
  partner.failover_partner = "169.254.7.7";
  const std::vector<std::pair<ConnectRequest, bool>> cases = {
      {request_of(DatabaseType::Postgres, "2852039166"), true},               // 169.254.169.254 as one number
      {request_of(DatabaseType::Postgres, "0xa9.0xfe.0xa9.0xfe"), true},
      {request_of(DatabaseType::Postgres, "169.254.10.20"), true},            // anywhere in link-local
      {request_of(DatabaseType::Mysql, "localhost:3306,2852039166:3306"), true},
      {request_of(DatabaseType::Mssql, "sql.example", AdvancedOptions{partner}), true},
      {oracle("(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(HOST=db.example)(PORT=1521))"
              "(ADDRESS=(PROTOCOL=TCP)(host = 169.254.169.254)(PORT=1521))))"), true},
      {oracle("//[fd00:ec2::254]:1521/svc"), true},
      {oracle("db.example:1521,2852039166:1521/svc"), true},
      {oracle("ORCLALIAS"), false},
      {oracle("localhost:1521/svc"), false},
      {request_of(DatabaseType::Postgres, "127.0.0.1"), false},
      {request_of(DatabaseType::Postgres, "localhost"), false},
      {request_of(DatabaseType::Postgres, "no-such-host.invalid"), false},  // the connect reports it
  };
  // The host list takes no IPv6 literals; a name can still lead to one, and the host
  // check itself (also used for saved connections) reads them.
  const std::vector<std::pair<std::string, bool>> v6 = {
      {"[fe80::1]", true}, {"fe80::abcd:1", true}, {"fd00:ec2:0:0:0:0:0:254", true},
      {"::ffff:169.254.169.254", true}, {"::ffff:a9fe:a9fe", true}, {"[::ffff:100.100.100.200]", true},
      {"::1", false}, {"fd00:ec2::255", false}, {"2001:db8::1", false}};
  // A host counts as refused when validate_db_host returns no value. The list covers bracketed and
  // bare forms, IPv4-mapped addresses written dotted or in hex, and neighbours such as
  // fd00:ec2::255 and ::1 that must pass.
  for (const auto& [host, refused] : v6) EXPECT_EQ(!validate_db_host(DatabaseType::Postgres, host), refused) << host;
  for (const auto& [req, refused] : cases) {
    auto r = validate_connect_request(req);
    // Oracle cases share the same harmless host, so failures print the connection text instead.
    std::string shown = req.host;
    if (req.advanced_options)
      if (const auto* o = std::get_if<OracleAdvancedOptions>(&req.advanced_options->v)) shown = *o->connection_string_override;
    if (refused) {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error(), AppError::connection("Cloud instance metadata endpoints are not permitted as a database host"))
          << shown;
    } else {
      EXPECT_TRUE(r.has_value()) << shown << " " << (r ? "" : r.error().message());
    }
  }
}

using ConnectionRoutes = RouteTest;

TEST_F(ConnectionRoutes, connect_answers_token_type_and_session_cookie) {
  auto path = (dir_ / "a.db").string();
  // The type is given in mixed case and comes back lowercased. create_if_missing lets the file be
  // made inside the fixture's temp directory.
  auto req = request("POST", "/api/connect", R"({"type":"SQLite","host":")" + path + R"(","ssl_mode":"Require","create_if_missing":true})");
  auto a = call("connect_handler", req);
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  const std::string token = a.data_text("token");
  EXPECT_EQ(a.data_text("database_type"), "sqlite");
  // Member order in the body is part of the contract: token is written before database_type.
  EXPECT_TRUE(a.res.body.find("\"token\"") < a.res.body.find("\"database_type\""));
  // Max-Age 31536000 is 365 × 86400 seconds, one year. Without a forwarded protocol the cookie
  // carries no Secure flag.
  EXPECT_EQ(a.header("Set-Cookie"),
            "lumvexdb_session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
  EXPECT_TRUE(sessions_->has(token));

  // The same request is sent again with the protocol in upper case. The header value is matched
  // without regard to case, so Secure is appended last.
  req.headers.add("X-Forwarded-Proto", "HTTPS");
  auto secure = call("connect_handler", req);
  ASSERT_EQ(secure.res.status, 200u);
  EXPECT_TRUE(secure.header("Set-Cookie")->ends_with("Max-Age=31536000; Secure"));
}

TEST_F(ConnectionRoutes, refused_connects_create_nothing_and_set_no_cookie) {
  struct Case {
    HttpRequest req;
    unsigned status;
    std::string code;
    std::string message;
  };
  auto no_type = request("POST", "/api/connect", R"({"type":"sqlite","host":"/tmp/x.db"})");
  // With Content-Type removed the body is unlabelled, and the route answers 415 instead of parsing
  // it.
  no_type.headers.remove("Content-Type");
  // An unknown type is an authentication failure whose message shows the name lowercased. A
  // missing host is a 422, and a trailing comma makes malformed JSON, which is a 400.
  std::vector<Case> cases = {
      {request("POST", "/api/connect", R"({"type":"DB2","host":"h"})"), 401, "AUTH_FAILED",
       "Authentication failed: Unknown database type: db2"},
      {request("POST", "/api/connect", R"({"type":"sqlite","host":"/etc/lumvex.db"})"), 502, "CONNECTION_FAILED",
       "Connection failed: SQLite path is not permitted under a sensitive system directory"},
      {request("POST", "/api/connect", R"({"type":"postgres","host":"169.254.169.254","database":"d"})"), 502,
       "CONNECTION_FAILED",
       "Connection failed: Cloud instance metadata endpoints are not permitted as a database host"},
      {request("POST", "/api/connect", R"({"type":"sqlite"})"), 422, "", ""},
      {request("POST", "/api/connect", R"({"type":"sqlite","host":"x",})"), 400, "", ""},
      {no_type, 415, "", ""},
  };
  for (auto& c : cases) {
    auto a = call("connect_handler", c.req);
    EXPECT_EQ(a.res.status, c.status) << c.req.body << " " << a.res.body;
    // No refusal, whatever its status, may set a session cookie.
    EXPECT_FALSE(a.header("Set-Cookie").has_value()) << c.req.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.error_code(), c.code);
      EXPECT_EQ(a.error_message(), c.message);
    }
  }
  // The refused path must not be created as a side effect of validating it.
  EXPECT_FALSE(std::filesystem::exists("/etc/lumvex.db"));
}

TEST_F(ConnectionRoutes, connect_ends_previous_session_only_after_success) {
  // The first token is sent with the second connect, and it ends only because that connect
  // succeeded.
  const std::string first = connect_sample("one.db");
  auto second = call("connect_handler", request("POST", "/api/connect",
                                                R"({"type":"sqlite","host":")" + (dir_ / "two.db").string() + R"(","create_if_missing":true})",
                                                first));
  ASSERT_EQ(second.res.status, 200u);
  const std::string token = second.data_text("token");
  EXPECT_FALSE(sessions_->has(first));
  EXPECT_TRUE(sessions_->has(token));

  // A path under /proc is refused with 502, and the session that sent it stays alive.
  auto failed = call("connect_handler", request("POST", "/api/connect", R"({"type":"sqlite","host":"/proc/x"})", token));
  EXPECT_EQ(failed.res.status, 502u);
  EXPECT_TRUE(sessions_->has(token));
}

TEST_F(ConnectionRoutes, client_user_id_is_ignored_and_logged_by_fingerprint) {
  auto sink = std::make_shared<log::CaptureSink>();
  // The capture sink is attached only around the call, so logs from other tests are not collected.
  log::add_sink(sink);
  auto a = call("connect_handler", request("POST", "/api/connect",
                                           R"({"type":"sqlite","host":")" + (dir_ / "u.db").string() +
                                               R"(","user_id":"abc","create_if_missing":true})"));
  // The sink is detached before any ASSERT can return from the test and leave it attached.
  log::remove_sink(sink);
  ASSERT_EQ(a.res.status, 200u);
  bool found = false;
  for (const auto& r : sink->records()) {
    if (!r.message.starts_with("Ignoring client-supplied user_id on /api/connect \u2014")) continue;
    found = true;
    EXPECT_EQ(r.level, log::Level::Warn);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].name, "user_id_fp");
    // A fixed fingerprint of the value abc, so the same input always logs the same value.
    EXPECT_EQ(r.fields[0].value, "ba7816bf");
    EXPECT_EQ(r.message.find("abc"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(ConnectionRoutes, session_route_reports_connection_in_member_order) {
  const std::string token = connect_sample();
  auto a = call("session_handler", request("GET", "/api/session", "", token));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  const auto& data = *a.json.find("data");
  std::vector<std::string> names;
  for (const auto& m : data.as_object()) names.push_back(m.name);
  // Member order of the session data is fixed, aad_upn included.
  EXPECT_EQ(names, (std::vector<std::string>{"connected", "database_type", "host", "database", "schemas",
                                             "metadata", "aad_upn"}));
  // aad_upn is present as null for a SQLite session rather than left out.
  EXPECT_TRUE(data.find("aad_upn")->is_null());
  EXPECT_EQ(data.find("database_type")->as_string(), "sqlite");
  ASSERT_TRUE(data.find("schemas")->is_array());
  EXPECT_FALSE(data.find("schemas")->as_array().empty());
  EXPECT_EQ(data.find("metadata")->find("database_type")->as_string(), "sqlite");
}

TEST_F(ConnectionRoutes, session_route_refuses_missing_and_ended_sessions) {
  auto none = call("session_handler", request("GET", "/api/session"));
  EXPECT_EQ(none.res.status, 401u);
  EXPECT_EQ(none.error_code(), "AUTH_FAILED");
  // A request with no credentials and one with a non-Bearer scheme get different messages, both
  // under AUTH_FAILED.
  EXPECT_EQ(none.error_message(), "Authentication failed: Missing session cookie or Authorization header");

  auto basic = request("GET", "/api/session");
  basic.headers.add("Authorization", "Basic abc");
  EXPECT_EQ(call("session_handler", basic).error_message(),
            "Authentication failed: Authorization header must be Bearer <token>");

  const std::string token = connect_sample();
  // After disconnect the token is still sent but no session holds it, so the code becomes
  // SESSION_NOT_FOUND instead of AUTH_FAILED.
  ASSERT_EQ(call("disconnect_handler", request("DELETE", "/api/disconnect", "", token)).res.status, 200u);
  auto ended = call("session_handler", request("GET", "/api/session", "", token));
  EXPECT_EQ(ended.res.status, 401u);
  EXPECT_EQ(ended.error_code(), "SESSION_NOT_FOUND");
}

TEST_F(ConnectionRoutes, disconnect_ends_session_and_clears_cookie) {
  // Each method and protocol spelling connects its own sample file, so every iteration ends a
  // fresh session.
  for (const std::string method : {"DELETE", "POST"}) {
    for (const std::string proto : {"", "Https", "http"}) {
      const std::string token = connect_sample(method + proto + ".db");
      auto req = request(method, "/api/disconnect", "", token);
      if (!proto.empty()) req.headers.add("x-forwarded-proto", proto);
      auto a = call("disconnect_handler", req);
      ASSERT_EQ(a.res.status, 200u);
      EXPECT_EQ(a.res.body, R"({"data":{"disconnected":true}})");
      std::string cookie = "lumvexdb_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
      // Only the Https spelling adds Secure. Lowercase http does not, and neither does a missing
      // header.
      if (proto == "Https") cookie += "; Secure";
      EXPECT_EQ(a.header("Set-Cookie"), cookie);
      EXPECT_FALSE(sessions_->has(token));
    }
  }
}

TEST_F(ConnectionRoutes, metadata_and_databases_describe_the_session_engine) {
  const std::string token = connect_sample();
  auto meta = call("metadata_handler", request("GET", "/api/metadata", "", token));
  ASSERT_EQ(meta.res.status, 200u);
  const auto& data = *meta.json.find("data");
  EXPECT_EQ(data.find("database_type")->as_string(), "sqlite");
  EXPECT_NE(data.find("capabilities"), nullptr);
  auto dbs = call("list_databases_handler", request("GET", "/api/databases", "", token));
  ASSERT_EQ(dbs.res.status, 200u);
  EXPECT_TRUE(dbs.json.find("data")->find("databases")->is_array());
  // An unknown token gives SESSION_NOT_FOUND on the metadata route as well.
  EXPECT_EQ(call("metadata_handler", request("GET", "/api/metadata", "", "gone")).error_code(),
            "SESSION_NOT_FOUND");
}

TEST_F(ConnectionRoutes, demo_is_not_found_in_server_mode) {
  // With standalone off the demo route answers as if it did not exist, and no demo directory is
  // written.
  state_.standalone = false;
  auto a = call("demo_connect_handler", request("POST", "/api/demo/connect"));
  EXPECT_EQ(a.res.status, 404u);
  EXPECT_EQ(a.error_message(), "Not found: /api/demo/connect");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "demo"));
}

TEST_F(ConnectionRoutes, demo_rebuilds_database_and_replaces_previous_demo_session) {
  auto first = call("demo_connect_handler", request("POST", "/api/demo/connect"));
  ASSERT_EQ(first.res.status, 200u) << first.res.body;
  EXPECT_EQ(first.data_text("database_type"), "sqlite");
  const std::string token = first.data_text("token");
  ASSERT_TRUE(first.header("Set-Cookie").has_value());
  // The demo database is written under the fixture's directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "demo" / "chinook.db"));

  auto tables = call("list_tables_handler", [&] {
    auto r = request("GET", "/api/schemas/main/tables", "", token);
    r.path_params["schema"] = "main";
    return r;
  }());
  ASSERT_EQ(tables.res.status, 200u);
  // The rebuilt demo database exposes 11 tables in its main schema.
  EXPECT_EQ(tables.json.find("data")->find("tables")->as_array().size(), 11u);

  // Sending the first demo token replaces it: the old session ends and a different token is
  // issued.
  auto second = call("demo_connect_handler", request("POST", "/api/demo/connect", "", token));
  ASSERT_EQ(second.res.status, 200u) << second.res.body;
  EXPECT_NE(second.data_text("token"), token);
  EXPECT_FALSE(sessions_->has(token));
  EXPECT_TRUE(sessions_->has(second.data_text("token")));
}

}  // namespace
}  // namespace lumvex::server::routes::testing

namespace lumvex::server::routes::testing {
namespace {

TEST_F(ConnectionRoutes, switch_database_echoes_the_name_and_lists_new_schemas) {
  const std::string token = connect_sample();
  auto a = call("switch_database_handler", request("POST", "/api/switch-database", R"({"database":" sales "})", token));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  // The answer echoes the name as sent, spaces included, while the session stores it trimmed.
  EXPECT_EQ(a.data_text("database"), " sales ");
  EXPECT_TRUE(a.json.find("data")->find("schemas")->is_array());
  auto session = call("session_handler", request("GET", "/api/session", "", token));
  EXPECT_EQ(session.data_text("database"), "sales");

  struct Case {
    std::string body;
    std::string code;
  };
  // A blank name, a missing member and a body of 1048577 spaces (one byte over 1 MiB) all come
  // back as INTERNAL_ERROR. Only a well-formed unknown name gives DATABASE_NOT_FOUND.
  for (const auto& c : std::vector<Case>{{R"({"database":"  "})", "INTERNAL_ERROR"},
                                         {R"({"db":"x"})", "INTERNAL_ERROR"},
                                         {R"({"database":"missing"})", "DATABASE_NOT_FOUND"},
                                         {std::string(1048577, ' '), "INTERNAL_ERROR"}}) {
    auto r = call("switch_database_handler", request("POST", "/api/switch-database", c.body, token));
    EXPECT_EQ(r.error_code(), c.code) << c.body.substr(0, 30);
  }
  // None of the refused switches disturb the earlier successful switch.
  EXPECT_EQ(call("session_handler", request("GET", "/api/session", "", token)).data_text("database"), "sales");
}

}  // namespace
}  // namespace lumvex::server::routes::testing
