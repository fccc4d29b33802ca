#include <gtest/gtest.h>

#include "fake_listener/fake_listener.hpp"
#include "lumvex/oracle_thin/query_flow.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"
#include "lumvex/oracle_thin/types/number.hpp"
#include "thin_client.hpp"

using namespace lumvex::oracle_thin;
using namespace fake_oracle;

namespace {

Script flow_script() {
  Script s;
  s.oob = false;
  s.nsi_flags = 0x04;
  s.accounts["hr"] = {"Epsilon#12c", 18453, "EB4FDEC478FB7C7CBFBBAC57BA3EF22C"};
  Canned notes;
  notes.columns = {{2, "ID", 10, 0, 22, 0, 0}, {112, "BODY", 0, 0, 4000, 0, 1}, {113, "IMG", 0, 0, 4000, 0, 0}};
  notes.define_columns = {{2, "ID"}, {8, "BODY"}, {24, "IMG"}};
  const std::string body(300, 'n');
  notes.rows = {{FakeCell::of(*encode_number("7")), FakeCell::text(body), FakeCell::of({1, 2, 3})}};
  s.statements["SELECT id, body, img FROM notes"] = notes;
  Canned upd;
  upd.row_count = 3;
  s.statements["UPDATE notes SET id = id + :n"] = upd;
  // More rows in the first answer than the 100 asked for.
  Canned many;
  many.columns = {{2, "N", 10, 0, 22, 0, 0}};
  for (int i = 1; i <= 150; ++i) many.rows.push_back({FakeCell::of(*encode_number(std::to_string(i)))});
  many.ignore_prefetch = true;
  s.statements["SELECT n FROM too_many"] = many;
  // A value whose chunks never end, in packets of the SDU.
  Canned endless;
  endless.stream = [first = true](Out& o, std::uint16_t) mutable {
    if (first) {
      describe(o, {{1, "V", 0, 0, 4000, 4000, 1}}, 24);
      o.u8(7).u8(0xFE);
      first = false;
    }
    const std::string piece(65536, 'e');
    o.ub(piece.size()).raw(piece);
    return true;
  };
  s.statements["SELECT v FROM endless"] = endless;
  return s;
}

struct Client {
  lumvex::oracle_thin::testing::Session session;
  ThinConnectionState state = thin_connection_state_new(20);

  ThinResult<StatementFlow> run(const std::string& sql, std::vector<OracleValue> binds = {}) {
    StatementFlow flow(state, sql, std::move(binds));
    auto step = flow.start();
    for (;;) {
      if (!step) return std::unexpected(step.error());
      for (const auto& b : step->send)
        if (auto w = session.socket->write(b); !w) return std::unexpected(w.error());
      if (step->done) return flow;
      auto p = session.socket->read_packet(state.large_sdu);
      if (!p) return std::unexpected(p.error());
      step = flow.on_packet(*p);
    }
  }
};

Client logon(std::uint16_t port) {
  ConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.service = "FREEPDB1";
  p.user = "hr";
  p.password = lumvex::SecretString("Epsilon#12c");
  auto s = lumvex::oracle_thin::testing::connect_and_logon(port, p);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  Client c{std::move(*s)};
  c.state.capabilities = c.session.flow->capabilities();
  c.state.large_sdu = c.session.flow->large_sdu();
  c.state.phase = ConnectionPhase::Ready;
  return c;
}

}  // namespace

TEST(StatementFlowOverLoopback, queries_define_lobs_as_long_and_use_the_cache) {
  FakeListener fake(flow_script());
  Client c = logon(fake.port());
  auto tz = c.run("SELECT DBTIMEZONE FROM DUAL");
  ASSERT_TRUE(tz) << tz.error().text();
  EXPECT_EQ(lumvex::oracle_thin::to_query_result(tz->result()).rows[0].json(), R"(["+00:00"])");

  auto notes = c.run("SELECT id, body, img FROM notes");
  ASSERT_TRUE(notes) << notes.error().text();
  const auto q = to_query_result(notes->result(), notes->shown_columns());
  EXPECT_EQ(q.columns[1].data_type, "CLOB");
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(q.rows[0].cell(0).integer(), 7);
  EXPECT_EQ(q.rows[0].cell(1).text(), std::string(300, 'n'));
  EXPECT_EQ(q.rows[0].cell(2).json(), "[1,2,3]");

  auto upd = c.run("UPDATE notes SET id = id + :n", {OracleValue::integer(1)});
  ASSERT_TRUE(upd) << upd.error().text();
  EXPECT_EQ(upd->result().row_count, 3u);
  auto missing = c.run("SELECT * FROM missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ORA-00942: ORA-00942: table or view does not exist");
  // The cached statement was re-executed on its cursor after mark-closed: a full execute again.
  auto again = c.run("SELECT id, body, img FROM notes");
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(lumvex::oracle_thin::testing::logoff(c.session));

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& ex = seen[0].executes;
  ASSERT_EQ(ex.size(), 7u) << seen[0].failure;
  EXPECT_EQ(ex[1].options, 0x8061u);
  const auto& define = ex[2];
  EXPECT_EQ(define.options, 0x8050u) << "define with fetch on";
  ASSERT_EQ(define.defines.size(), 3u);
  EXPECT_EQ(define.defines[1].type, 8u);
  EXPECT_EQ(define.defines[1].buffer_size, 0x7FFFFFFFu);
  EXPECT_EQ(define.defines[2].type, 24u);
  EXPECT_EQ(ex[3].bind_count, 1u);
  EXPECT_EQ(ex[3].values[0], std::string("\xC1\x02", 2));
  EXPECT_EQ(ex[5].function, 94u);
  EXPECT_NE(ex[5].sql, "") << "a closed cursor is parsed again";
}

// What the server sends past the request is refused, and the statement fails without the
// client holding more than one value's worth of bytes.
TEST(StatementFlowOverLoopback, answers_past_their_limits_fail_the_statement) {
  FakeListener fake(flow_script());
  Client c = logon(fake.port());
  auto many = c.run("SELECT n FROM too_many");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "protocol error: the server sent more rows than the 100 the request asked for");
  Client d = logon(fake.port());
  auto endless = d.run("SELECT v FROM endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(),
            "data conversion error: column V: a value of more than the 16777216 bytes the client reads");
}
