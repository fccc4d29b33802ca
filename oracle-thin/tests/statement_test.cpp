#include <gtest/gtest.h>

#include <map>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/connection_state.hpp"
#include "lumvex/oracle_thin/statement.hpp"
#include "lumvex/oracle_thin/statement_cache.hpp"

using namespace lumvex::oracle_thin;

namespace {

std::vector<std::string> names(const ThinStatement& s) {
  std::vector<std::string> out;
  for (const auto& b : s.binds) out.push_back(b.name + (b.is_return ? "*" : ""));
  return out;
}

ThinStatement cached(std::string sql, std::uint16_t cursor) {
  ThinStatement s = new_thin_statement(std::move(sql));
  s.cursor_id = cursor;
  s.executed = true;
  return s;
}

}  // namespace

TEST(StatementParsing, kinds_and_placeholders) {
  struct Case {
    const char* sql;
    StatementKind kind;
    std::vector<std::string> binds;  // a trailing * marks a return placeholder
    bool returning_into = false;
  };
  const Case cases[] = {
      {"select * from dual", StatementKind::Query, {}},
      {"  \n WITH x AS (SELECT 1 FROM dual) SELECT * FROM x", StatementKind::Query, {}},
      {"MERGE INTO t USING s ON (1=1)", StatementKind::Dml, {}},
      {"CALL p(:a)", StatementKind::PlSql, {"A"}},
      {"EXPLAIN PLAN FOR SELECT 1 FROM dual", StatementKind::Unknown, {}},
      {"COMMIT", StatementKind::Unknown, {}},
      {"SELECT* FROM dual", StatementKind::Query, {}},
      {"(SELECT 1 FROM dual)", StatementKind::Query, {}},
      {"SELECT/* c */ 1 FROM dual", StatementKind::Query, {}},
      {"/* header */ -- note\n ( (SELECT 1 FROM dual))", StatementKind::Query, {}},
      {"-- only a comment", StatementKind::Unknown, {}},
      {"/* unterminated", StatementKind::Unknown, {}},
      {"SELECT /* c */ :x FROM dual", StatementKind::Query, {"X"}},
      {"", StatementKind::Unknown, {}},
      {"DROP TABLE t", StatementKind::Ddl, {}},
      {"CREATE TABLE t AS SELECT :x FROM dual", StatementKind::Ddl, {}},
      {"SELECT :a, :b, :a FROM dual", StatementKind::Query, {"A", "B", "A"}},
      {"BEGIN :a := :a + 1; END;", StatementKind::PlSql, {"A"}},
      {"SELECT ':x' FROM dual", StatementKind::Query, {}},
      {"SELECT 1 -- :x\n, :y FROM dual", StatementKind::Query, {"Y"}},
      {"SELECT /* :x */ :y FROM dual", StatementKind::Query, {"Y"}},
      {"SELECT :1, : name, :\"Mixed Case\", :mixed_case$1# FROM dual", StatementKind::Query,
       {"1", "NAME", "Mixed Case", "MIXED_CASE$1#"}},
      {"BEGIN x := 5; END;", StatementKind::PlSql, {}},
      {"INSERT INTO t (a) VALUES (:a) RETURNING id INTO :out", StatementKind::Dml, {"A", "OUT*"}, true},
      {"SELECT a FROM t RETURNING INTO :out", StatementKind::Query, {"OUT"}},
      // RETURNING inside an identifier counts as the word: the later INTO marks the return.
      {"UPDATE t SET x_returning_id = :v, y = 1 INTO :o", StatementKind::Dml, {"V", "O*"}, true},
      // A line comment opened inside a block comment hides its closing pair until the line ends.
      {"SELECT /* -- */ :a\n */ :b FROM dual", StatementKind::Query, {"B"}},
      {"SELECT 'open :a", StatementKind::Query, {}},
      {"SELECT :\"open", StatementKind::Query, {"open"}},
      {"SELECT :\"\" FROM dual", StatementKind::Query, {}},
      // Quoted identifiers and alternative quoting hide colons too.
      {"SELECT \"a:b\" FROM t", StatementKind::Query, {}},
      {"SELECT q'[it's :x]' FROM dual WHERE a = :y", StatementKind::Query, {"Y"}},
      {"SELECT Nq'{:x}', q'!a:b!' , :z FROM dual", StatementKind::Query, {"Z"}},
      {"SELECT xq FROM t WHERE q = :q", StatementKind::Query, {"Q"}},
      {"select :ä1 from dual", StatementKind::Query, {"Ä1"}},
  };
  for (const auto& c : cases) {
    const ThinStatement s = new_thin_statement(c.sql);
    EXPECT_EQ(s.kind, c.kind) << c.sql;
    EXPECT_EQ(names(s), c.binds) << c.sql;
    EXPECT_EQ(s.returning_into, c.returning_into) << c.sql;
    EXPECT_EQ(s.sql_bytes, Bytes(s.sql.begin(), s.sql.end()));
  }
}

TEST(StatementCache, lookup_store_release_and_cursor_close) {
  lumvex::ManualClock clock;
  StatementCache cache(20, clock);
  EXPECT_FALSE(cache.get("SELECT 1 FROM DUAL"));
  cache.put("SELECT 1 FROM DUAL", cached("SELECT 1 FROM DUAL", 0));
  EXPECT_EQ(cache.size(), 0u);
  cache.put("DROP TABLE t", cached("DROP TABLE t", 9));
  EXPECT_EQ(cache.size(), 0u);

  ThinStatement s = cached("SELECT 1 FROM DUAL", 7);
  s.requires_define = s.requires_full_execute = true;
  cache.put("SELECT 1 FROM DUAL", s);
  auto first = cache.get("SELECT 1 FROM DUAL");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cursor_id, 7);
  EXPECT_FALSE(first->requires_define || first->requires_full_execute);
  EXPECT_FALSE(cache.get("SELECT 1 FROM DUAL")) << "a statement in use is not handed out twice";
  EXPECT_FALSE(cache.get("select 1 from dual")) << "keys are case-sensitive";
  cache.release("SELECT 1 FROM DUAL");
  EXPECT_TRUE(cache.get("SELECT 1 FROM DUAL"));
  cache.mark_cursor_closed("SELECT 1 FROM DUAL");
  EXPECT_EQ(cache.peek("SELECT 1 FROM DUAL")->cursor_id, 0);
  EXPECT_FALSE(cache.peek("SELECT 1 FROM DUAL")->executed);

  StatementCache none(0, clock);
  none.put("SELECT 1 FROM DUAL", cached("SELECT 1 FROM DUAL", 7));
  EXPECT_EQ(none.size(), 0u);
}

TEST(StatementCache, eviction_takes_the_oldest_idle_entry) {
  lumvex::ManualClock clock;
  StatementCache cache(20, clock);
  auto key = [](int i) { return "SELECT " + std::to_string(i) + " FROM DUAL"; };
  for (int i = 0; i < 20; ++i) {
    cache.put(key(i), cached(key(i), std::uint16_t(i + 1)));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(cache.get(key(i)));
  }
  // All in use: the cache grows past its size instead of evicting.
  cache.put(key(20), cached(key(20), 21));
  EXPECT_EQ(cache.size(), 21u);
  // One idle entry, however recent, is the one that goes.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(cache.get(key(20)));
  cache.release(key(15));
  cache.put(key(21), cached(key(21), 22));
  EXPECT_EQ(cache.size(), 21u);
  EXPECT_EQ(cache.peek(key(15)), nullptr);
  EXPECT_NE(cache.peek(key(21)), nullptr);

  // Equal stamps: the entry met first in the array goes.
  StatementCache tie(2, clock);
  tie.put("A", cached("SELECT 'A' FROM DUAL", 1));
  tie.put("B", cached("SELECT 'B' FROM DUAL", 2));
  tie.put("C", cached("SELECT 'C' FROM DUAL", 3));
  EXPECT_EQ(tie.peek("A"), nullptr);
  EXPECT_NE(tie.peek("B"), nullptr);
}

TEST(StatementCache, trace_events_carry_the_masked_sql_and_its_length) {
  auto sink = std::make_shared<lumvex::log::CaptureSink>();
  lumvex::log::add_sink(sink);
  const std::string old = lumvex::log::current_filter();
  lumvex::log::set_filter("trace");
  struct Case {
    std::string sql, shown;
  };
  const std::vector<Case> cases = {
      {"ALTER USER bob IDENTIFIED BY Secret123", "ALTER USER bob IDENTIFIED BY '***'"},
      {"CREATE USER u IDENTIFIED BY \"Secret123\" ACCOUNT UNLOCK", "CREATE USER u IDENTIFIED BY '***' ACCOUNT UNLOCK"},
      {"alter user bob identified by Secret123 replace old", "alter user bob identified by '***' replace '***'"},
      // A quoted literal that only looks like the clause is left as written.
      {"SELECT q'[IDENTIFIED BY x]' FROM dual", "SELECT q'[IDENTIFIED BY x]' FROM dual"},
  };
  StatementCache cache(20);
  for (const auto& c : cases) {
    sink->clear();
    cache.get(c.sql);
    ThinStatement s = cached(c.sql, 4);
    cache.put(c.sql, s);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u) << c.sql;
    for (const auto& r : records) {
      std::map<std::string, std::string> fields;
      for (const auto& f : r.fields) fields[f.name] = f.value;
      EXPECT_EQ(fields["sql"], c.shown) << r.message;
      EXPECT_EQ(fields["sql_length"], std::to_string(c.sql.size())) << r.message;
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find("Secret123"), std::string::npos) << r.message;
    }
  }
  lumvex::log::set_filter(old);
  lumvex::log::remove_sink(sink);
}

TEST(ConnectionState, initial_values_closed_flag_and_sequence) {
  auto none = thin_connection_state_new(0);
  EXPECT_FALSE(none.statement_cache);
  auto st = thin_connection_state_new(20);
  ASSERT_TRUE(st.statement_cache);
  EXPECT_EQ(st.statement_cache->max_size(), 20u);
  EXPECT_EQ(st.sdu, 8192);
  EXPECT_EQ(st.phase, ConnectionPhase::New);
  EXPECT_EQ(check_ready(st).error().text(), "connection not ready");

  ThinConnection c(ConnectParams{}, nullptr);
  EXPECT_TRUE(check_open(c));
  mark_connection_closed(c);
  mark_connection_closed(c);
  EXPECT_EQ(check_open(c).error().text(), "connection closed unexpectedly");
  EXPECT_TRUE(closes_connection(ThinError::io("x")));
  EXPECT_FALSE(closes_connection(ThinError::oracle(942, "x")));

  std::vector<int> seq;
  for (int i = 0; i < 257; ++i) seq.push_back(st.next_sequence());
  EXPECT_EQ(seq.front(), 1);
  EXPECT_EQ(seq[254], 255);
  EXPECT_EQ(seq[255], 1);
}
