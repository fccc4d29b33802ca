/*
 * Pins how SQL, Oracle and TDS client failures map to application errors, how their text is
 * sanitized, and which failures count as a lost connection. Small builders make driver errors by
 * hand. Each case classifies one with host h, port 1 and a timeout, then compares it to the exact
 * AppError expected.
 */
#include <gtest/gtest.h>

#include "lumvex/core/error_classify.hpp"

using namespace lumvex;
namespace e = lumvex::errors;
using K = SqlClientError::Kind;

namespace {
// Builds a Database-kind error. full_text gets a client prefix so the tests can tell sanitized
// output from raw text.
SqlClientError pg_db(std::string code, std::string msg) {
  SqlClientError x;
  x.kind = K::Database;
  x.sqlstate = std::move(code);
  x.server_message = msg;
  x.full_text = "error returned from database: " + msg;
  return x;
}
// Reuses the Postgres builder, then switches the server and adds the MySQL error number, so both
// dialects share the message fields.
SqlClientError my_db(std::uint32_t number, std::string state, std::string msg) {
  SqlClientError x = pg_db(std::move(state), std::move(msg));
  x.server = SqlClientError::Server::Mysql;
  x.mysql_error_number = number;
  return x;
}
// Builds an I/O failure whose full_text is its text with an io: prefix.
SqlClientError io(IoFailureKind k, std::string text) {
  SqlClientError x;
  x.kind = K::Io;
  x.io_kind = k;
  x.io_text = text;
  x.full_text = "io: " + text;
  return x;
}
}  // namespace

// Per these cases the value is trimmed and compared without case. Unset, blank, 0, no and false
// turn it off; any other word, even off or disabled, turns it on.
TEST(RawErrorsSwitch, reads_the_value_like_a_flag) {
  struct Case {
    std::optional<std::string_view> v;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false},   {"   ", false}, {" FALSE ", false}, {"0", false},
               {"No", false},         {"false", false}, {"off", true}, {"yes", true},      {"1", true},
               {"2", true},           {"disabled", true}};
  for (const auto& c : cases) EXPECT_EQ(raw_errors_value_enabled(c.v), c.on) << c.v.value_or("<unset>");
}

TEST(ClassifySqlConnect, maps_codes_and_kinds) {
  struct Case {
    SqlClientError err;
    AppError want;
  };
  SqlClientError cfg;
  cfg.kind = K::Configuration;
  SqlClientError tls;
  tls.kind = K::Tls;
  tls.tls_text = "certificate verify failed";
  SqlClientError pool;
  pool.kind = K::PoolTimedOut;
  SqlClientError other;
  other.kind = K::Other;
  // The generic message is cut at the marker, leaving only protocol error.
  other.full_text = std::string("protocol error") + std::string(kSqlClientSourceMarker) + ": decode)";
  // For 3D000 the database name is taken only from double quotes: an unquoted name gives (unknown)
  // and empty quotes give an empty name. Unknown SQLSTATEs fall back to the server message, even
  // when it opens with digits or a sign.
  const std::vector<Case> cases = {
      {cfg, AppError::connection("Invalid connection configuration")},
      {pg_db("28P01", "password authentication failed"), e::InvalidCredentials{}},
      {pg_db("3D000", "database \"shop\" does not exist"), e::DatabaseNotFound{"shop"}},
      {pg_db("3D000", "database shop does not exist"), e::DatabaseNotFound{"(unknown)"}},
      {pg_db("3D000", "database \"\" does not exist"), e::DatabaseNotFound{""}},
      {my_db(1049, "42000", "Unknown database 'shop'"), e::DatabaseNotFound{"shop"}},
      {my_db(1045, "28000", "Access denied"), e::InvalidCredentials{}},
      {my_db(1044, "42000", "Access denied to db"), e::InvalidCredentials{}},
      {my_db(2003, "HY000", "Can't connect"), e::HostUnreachable{"h", 1}},
      {my_db(2005, "HY000", "Unknown host"), e::HostNotFound{"h"}},
      {pg_db("XX000", "70000 is not a number word"), AppError::connection("70000 is not a number word")},
      {pg_db("XX000", "+ lone sign"), AppError::connection("+ lone sign")},
      {io(IoFailureKind::NotFound, "x"), e::HostNotFound{"h"}},
      {io(IoFailureKind::ConnectionRefused, "x"), e::HostUnreachable{"h", 1}},
      {io(IoFailureKind::TimedOut, "x"), e::ConnectTimeout{"h", 1, 9}},
      {io(IoFailureKind::Uncategorized, "No Such Host is known"), e::HostNotFound{"h"}},
      {io(IoFailureKind::Uncategorized, "weird"), AppError::connection("I/O error: uncategorized error")},
      {io(IoFailureKind::ConnectionReset, "weird"), AppError::connection("I/O error: connection reset")},
      {tls, AppError::tls("TLS handshake against h:1 failed (certificate verify failed). To trust a custom CA, mount "
                          "it at /etc/pki/ca-trust/source/anchors/<name>.crt (read-only volume) or pass the PEM "
                          "content in the CA_CERTIFICATES env var.")},
      {pool, e::HostUnreachable{"h", 1}},
      {other, AppError::connection("protocol error")},
  };
  // The timeout 9 appears only in ConnectTimeout. Uncategorized I/O is matched on its text without
  // case, other unmatched kinds are reported by kind name, and a pool timeout counts as an
  // unreachable host.
  for (const auto& c : cases) EXPECT_EQ(classify_sql_connect_error(c.err, "h", 1, 9), c.want) << c.want.debug_string();
}

TEST(SanitizeSqlError, raw_server_text_and_marker_cut) {
  auto my = my_db(1146, "42S02", "Table 'x' doesn't exist");
  // Without raw mode, a MySQL error reads as number (SQLSTATE): message; raw mode returns
  // full_text unchanged.
  EXPECT_EQ(sanitize_sql_error(my, false), "1146 (42S02): Table 'x' doesn't exist");
  EXPECT_EQ(sanitize_sql_error(my, true), my.full_text);
  SqlClientError twice;
  twice.kind = K::Other;
  std::string m(kSqlClientSourceMarker);
  // When the marker occurs twice, only the text from the last one onward is cut.
  twice.full_text = "a" + m + " one)" + " b" + m + " two)";
  EXPECT_EQ(sanitize_sql_error(twice, false), "a" + m + " one) b");
}

TEST(ClassifyOracleConnect, ora_codes) {
  OracleClientError o;
  o.kind = OracleClientError::Kind::Oci;
  o.ora_code = 12514;
  o.message = "ORA-12514: listener does not currently know of service";
  EXPECT_EQ(classify_oracle_connect_error(o, "h", 1, 5, std::string("ORCL")), AppError(e::DatabaseNotFound{"ORCL"}));
  // A blank configured service becomes (service) when the message quotes no name. With no service
  // configured, the quoted name in the message is used.
  EXPECT_EQ(classify_oracle_connect_error(o, "h", 1, 5, std::string("  ")), AppError(e::DatabaseNotFound{"(service)"}));
  o.message = "service 'XE' unknown";
  EXPECT_EQ(classify_oracle_connect_error(o, "h", 1, 5, std::nullopt), AppError(e::DatabaseNotFound{"XE"}));
  o.ora_code = 1017;
  EXPECT_EQ(classify_oracle_connect_error(o, "h", 1, 5, std::nullopt), AppError(e::InvalidCredentials{}));
  o.ora_code = 12170;
  EXPECT_EQ(classify_oracle_connect_error(o, "h", 1, 5, std::nullopt), AppError(e::ConnectTimeout{"h", 1, 5}));
  OracleClientError other;
  other.full_text = "NULL value found";
  // An error with no ORA code falls back to its full_text.
  EXPECT_EQ(classify_oracle_connect_error(other, "h", 1, 5, std::nullopt), AppError::connection("NULL value found"));
}

TEST(ClassifyTdsConnect, server_codes_and_redirects) {
  TdsError t;
  t.kind = TdsError::Kind::Server;
  t.code = 4060;
  t.message = "Cannot open database";
  EXPECT_EQ(classify_tds_connect_error(t, "h", 1, 5, std::string("  ")), AppError(e::DatabaseNotFound{"(configured)"}));
  // The configured name is used as given, trailing space included; only a blank name is replaced
  // by (configured).
  EXPECT_EQ(classify_tds_connect_error(t, "h", 1, 5, std::string("db ")), AppError(e::DatabaseNotFound{"db "}));
  t.code = 18456;
  EXPECT_EQ(classify_tds_connect_error(t, "h", 1, 5, std::nullopt), AppError(e::InvalidCredentials{}));
  t.full_text = "full";
  EXPECT_EQ(sanitize_tds_error(t, false), "18456: Cannot open database");
  EXPECT_EQ(sanitize_tds_error(t, true), "full");
  TdsError r;
  r.kind = TdsError::Kind::Routing;
  r.routing_host = "node2";
  r.routing_port = 1444;
  EXPECT_EQ(classify_tds_connect_error(r, "h", 1, 5, std::nullopt).message(),
            "Connection failed: SQL Server requested redirect to node2:1444 but the connection could not be established");
  TdsError i;
  i.kind = TdsError::Kind::Io;
  i.io_kind = IoFailureKind::Other;
  // The kind is Other, so the unreachable result comes from matching the message text without
  // case.
  i.message = "Network is UNREACHABLE";
  EXPECT_EQ(classify_tds_connect_error(i, "h", 1, 5, std::nullopt), AppError(e::HostUnreachable{"h", 1}));
}

TEST(ConnectionLost, postgres_and_mysql_predicates) {
  EXPECT_TRUE(is_postgres_connection_lost(pg_db("57P01", "terminating")));
  // 57P01 counts as lost but 57P03 does not. For I/O, a broken pipe or a peer-closed text in any
  // case counts, but a timeout does not, even with that text.
  EXPECT_FALSE(is_postgres_connection_lost(pg_db("57P03", "cannot connect now")));
  EXPECT_TRUE(is_postgres_connection_lost(io(IoFailureKind::BrokenPipe, "")));
  EXPECT_TRUE(is_postgres_connection_lost(io(IoFailureKind::Other, "Peer Closed connection")));
  EXPECT_FALSE(is_postgres_connection_lost(io(IoFailureKind::TimedOut, "peer closed")));
  EXPECT_TRUE(is_mysql_connection_lost(my_db(2006, "HY000", "gone away")));
  // Of these two MySQL client codes, only 2006 counts as a lost connection.
  EXPECT_FALSE(is_mysql_connection_lost(my_db(2013, "HY000", "lost during query")));
}
