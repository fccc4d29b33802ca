// Replies at the edges of what a server may send, read through the driver and the session:
// long values in small chunks, results wider than the engine allows, listings and pages
// longer than asked, floods of messages, and environment changes of every layout.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "catalog.hpp"
#include "driver_test_util.hpp"
#include "fake_server.hpp"
#include "operations.hpp"
#include "statement.hpp"
#include "tds/session.hpp"
#include "tds_test_util.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;
using lumvex::mssql::testing::peak_rss_kb;
using lumvex::mssql::testing::reset_peak_rss;
using lumvex::mssql::testing::rss_kb;
using lumvex::mssql::testing::run_task;
using lumvex::mssql::testing::session_config;
using lumvex::mssql::testing::with_driver;

namespace {

tds::ColumnDesc max_column(std::string name, std::uint8_t type) {
  tds::ColumnDesc c;
  c.name = std::move(name);
  c.type.type = type;
  c.type.max_len = 0xFFFF;
  c.type.plp = true;
  c.type.collation.info = 0x00D00409;
  c.type.collation.sort_id = 52;
  c.flags = 1;
  return c;
}

// Text with one-, two-, three- and four-byte characters, so chunk edges fall inside them.
std::string mixed_text(std::size_t at_least) {
  const std::string unit = "abc\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80xyz";
  std::string s;
  s.reserve(at_least + unit.size());
  while (s.size() < at_least) s += unit;
  return s;
}

std::string cell_text(const StatementResult& r, std::size_t row, std::size_t col) {
  return r.rows()->rows[row].cell(col).text();
}

TEST(MssqlLongValues, a_long_value_in_small_chunks_reads_in_one_pass) {
  // Small packets and odd-sized chunks, the way a server streams a long value: a client that
  // went over what it already had on every packet would take minutes here.
  FakeScript s;
  s.packet_size = 512;
  const std::string text = mixed_text(12u << 20);
  FakeReply big = single_value("big", text, max_column("big", tds::kNVarChar));
  big.plp_chunk = 99;
  s.replies["SELECT big FROM value"] = big;
  FakeReply bin = single_value("bin", tds::Bytes(3u << 20, 0xA5), max_column("bin", tds::kBigVarBinary));
  bin.plp_chunk = 201;
  s.replies["SELECT bin FROM value"] = bin;
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await d.execute_with_limit("SELECT big FROM value", 10, LimitMode::MayStop);
    auto b = co_await d.execute_with_limit("SELECT bin FROM value", 10, LimitMode::MayStop);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r && r->rows()) << (r ? "" : r.error().message());
    if (r && r->rows()) {
      EXPECT_EQ(r->rows()->rows.size(), 1u);
      const std::string got = r->rows()->rows.empty() ? std::string() : cell_text(*r, 0, 0);
      EXPECT_EQ(got.size(), text.size());
      EXPECT_TRUE(got == text) << "the text differs";
    }
    EXPECT_TRUE(b && b->rows()) << (b ? "" : b.error().message());
    if (b && b->rows()) {
      EXPECT_EQ(b->rows()->rows[0].cell(0).bytes(), tds::Bytes(3u << 20, 0xA5));
    }
    EXPECT_LT(secs, 20);
  });
}

TEST(MssqlHostileReplies, a_result_wider_than_the_engine_allows_is_refused) {
  FakeScript s;
  for (std::size_t n : {4096u, 4097u, 65534u}) s.replies["SELECT wide" + std::to_string(n)] = null_rows(n, 0);
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto ok = co_await d.execute_with_limit("SELECT wide4096", 10, LimitMode::MayStop);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    for (const char* sql : {"SELECT wide4097", "SELECT wide65534"}) {
      auto r = co_await d.execute_with_limit(sql, 10, LimitMode::MayStop);
      EXPECT_FALSE(r) << sql;
      if (!r) {
        EXPECT_NE(r.error().message().find("more than the 4096"), std::string::npos) << r.error().message();
      }
    }
  });
}

TEST(MssqlHostileReplies, wide_null_rows_in_a_listing_cost_their_wire_bytes) {
  // 4,096 NULL columns a row: 513 bytes on the wire. A reader that kept a slot per declared
  // column would hold hundreds of MiB for these 3,000 rows.
  FakeScript s;
  s.replies[std::string(catalog_sql::kTables)] = null_rows(4096, 3000);
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    // The peak while the listing is read: what it held may be freed by the time it returns.
    const std::size_t before = rss_kb();
    EXPECT_TRUE(reset_peak_rss());
    auto t = co_await d.get_tables("dbo");
    const std::size_t peak = peak_rss_kb();
    EXPECT_TRUE(t && t->empty());
    EXPECT_LT(peak > before ? peak - before : 0, 64u * 1024);
  });
}

// The budget holds what the rows cost in memory: a NULL is four bytes of text but a whole
// record in the result, and a row of 4,096 of them must count as such.
TEST(MssqlHostileReplies, wide_null_rows_count_their_cells_against_the_byte_budget) {
  FakeScript s;
  s.replies["SELECT * FROM wide"] = null_rows(4096, 200);
  FakeServer fake(s);
  const std::size_t budget = std::size_t{1} << 20;
  run_task([&]() -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    TdsSessionConfig c = session_config(fake);
    auto sess = co_await TdsSession::open(ex, c, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(sess);
    if (!sess) co_return 0;
    auto out = co_await mssql_run_statement(**sess, "SELECT * FROM wide", 1000, budget);
    EXPECT_TRUE(out && out->rows());
    if (out && out->rows()) {
      const auto& q = *out->rows();
      EXPECT_TRUE(q.truncated);
      EXPECT_TRUE(q.notice);
      EXPECT_GT(q.rows.size(), 0u);
      // Each kept row holds a record for every one of its cells.
      EXPECT_LE(q.rows.size() * 4096 * 12, budget);
    }
    co_await (*sess)->close();
    co_return 0;
  }());
}

FakeScript listing_script() {
  FakeScript s;
  FakeReply tables;
  tables.sets.push_back(FakeResultSet{{nvarchar_column("tname"), nvarchar_column("ttype")},
                                      {{std::string("t"), std::string("BASE TABLE")}}});
  tables.repeat_rows = 100001;
  s.replies[std::string(catalog_sql::kTables)] = tables;
  FakeReply cols;
  cols.sets.push_back(FakeResultSet{{nvarchar_column("cname"), nvarchar_column("ctype"), nvarchar_column("nullable"),
                                     nvarchar_column("cdefault"), int_column("is_pk")},
                                    {{std::string("id"), std::string("int"), std::string("NO"), tds::Value{},
                                      std::int32_t{1}}}});
  s.replies[std::string(catalog_sql::kColumns)] = cols;
  TablePageQuery page;
  page.page_size = 2;
  MssqlValueCategories categories{{"id", MssqlValueCategory::Integer}};
  s.replies[mssql_count_statement("dbo", "t", {}, categories)] = single_value("cnt", std::int64_t{2}, [] {
    tds::ColumnDesc c = int_column("cnt");
    c.type.max_len = 8;
    return c;
  }());
  FakeReply five;
  FakeResultSet rows{{int_column("id")}, {}};
  for (int i = 0; i < 5; ++i) rows.rows.push_back({std::int32_t{i}});
  five.sets.push_back(rows);
  s.replies[mssql_page_statement("dbo", "t", page, categories, {"id"})] = five;
  return s;
}

TEST(MssqlHostileReplies, listings_and_pages_longer_than_asked_are_bounded_while_read) {
  FakeServer fake(listing_script());
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto t = co_await d.get_tables("dbo");
    EXPECT_FALSE(t) << "a cut listing would look complete";
    if (!t) {
      EXPECT_NE(t.error().message().find("catalogue listing has more than 100000 rows"), std::string::npos)
          << t.error().message();
    }
    TablePageQuery page;
    page.page_size = 2;
    auto p = co_await d.select_rows("dbo", "t", page);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) {
      EXPECT_EQ(p->rows.size(), 2u);
    }
    // The session is in step again after the stopped statements.
    auto one = co_await d.execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
    EXPECT_TRUE(one && one->rows() && one->rows()->rows.size() == 1u);
  });
}

TEST(MssqlHostileReplies, a_print_loop_keeps_the_last_messages_and_every_count) {
  FakeScript s;
  tds::Writer w;
  for (int i = 0; i < 20000; ++i) {
    tds::write_message(w, false, tds::ServerMessage{0, 1, 0, "tick " + std::to_string(i), "fake", "", 1});
    tds::write_done(w, 0xFF, tds::kDoneMore | tds::kDoneCount, 1);
  }
  tds::write_done(w, 0xFD, 0, 0);
  FakeReply r;
  r.raw = w.out;
  s.replies["EXEC chatty"] = r;
  s.replies["UPDATE chatty"] = r;
  FakeServer fake(s);
  run_task([&]() -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sess = co_await TdsSession::open(ex, session_config(fake), std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(sess);
    if (!sess) co_return 0;
    auto b = co_await (*sess)->batch("EXEC chatty");
    EXPECT_TRUE(b);
    if (b) {
      EXPECT_EQ(b->infos.size(), 64u);
      if (!b->infos.empty()) {
        EXPECT_EQ(b->infos.back().message, "tick 19999");
      }
      EXPECT_EQ(b->counts.size(), 64u);
      EXPECT_EQ(b->dropped_infos + b->infos.size(), 20000u);
      EXPECT_EQ(b->dropped_counts + b->counts.size(), 20000u);
      EXPECT_EQ(b->affected, 20000u);
    }
    co_await (*sess)->close();
    co_return 0;
  }());
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto u = co_await d.execute_with_limit("UPDATE chatty", 10, LimitMode::MayStop);
    EXPECT_TRUE(u);
    if (u && u->affected()) {
      EXPECT_EQ(u->affected()->affected_rows, 20000u);
    }
  });
}

// An ENVCHANGE token: its type, then the body as given.
void envchange(tds::Writer& w, std::uint8_t type, const tds::Bytes& body) {
  w.u8(0xE3);
  w.le16(static_cast<std::uint16_t>(body.size() + 1));
  w.u8(type);
  w.bytes(body);
}

TEST(MssqlHostileReplies, environment_changes_are_read_by_their_own_layouts) {
  FakeScript s;
  tds::Writer w;
  // 19: the user instance's name, a B_VARCHAR, and an empty old value.
  tds::Writer name;
  name.b_varchar("\\\\.\\pipe\\inst");
  name.u8(0);
  envchange(w, 19, name.out);
  // 15: a promoted transaction, an L_VARBYTE, and an empty old value.
  envchange(w, 15, {5, 0, 0, 0, 1, 2, 3, 4, 5, 0});
  // 16: the transaction manager's address, a B_VARBYTE.
  envchange(w, 16, {3, 9, 8, 7, 0});
  s.login_extra = w.out;
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto one = co_await d.execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
    EXPECT_TRUE(one && one->rows() && one->rows()->rows.size() == 1u);
  });
}

}  // namespace
