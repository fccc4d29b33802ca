/*
 * Tests the thin client's packet layer and its connection against scripted peers. The framing
 * tests place raw bytes on Beast's in-memory stream pair, which BeastByteStream exposes as a
 * ByteStream. They then drive each packet coroutine to its end on a private io_context through
 * run_on. The connection tests build a Script for the fake listener, connect as scott, run
 * statements and close. Afterwards they check the listener's record of each session: logoff,
 * executes, sequence numbers, cursors and lookups. run_on restarts its io_context after each run,
 * so a fixture can run several tasks one after another on one context.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "fake_listener/fake_listener.hpp"
#include "lumvex/core/async/channel.hpp"
#include "lumvex/oracle_thin/connection.hpp"
#include "lumvex/oracle_thin/packet.hpp"
#include "lumvex/oracle_thin/transport/stream.hpp"

using namespace lumvex;
using namespace lumvex::oracle_thin;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Beast's in-memory stream behind the packet layer: partial reads, an early end, scripted bytes.
class BeastByteStream final : public ByteStream {
 public:
  explicit BeastByteStream(beast::test::stream& s) : s_(s) {}
  // An end of stream comes back as a zero-byte read rather than an error, so the packet layer can
  // tell "peer closed" from a failed read. Any other error becomes a ThinError of kind Io carrying
  // the error message.
  Task<ThinResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ThinError::io(ec.message()));
    co_return n;
  }
  // Returns the count Beast accepted, which may be less than `from`; only an error code becomes an
  // Io failure.
  Task<ThinResult<std::size_t>> write_some(ByteView from) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(from.data(), from.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ThinError::io(ec.message()));
    co_return n;
  }

 private:
  beast::test::stream& s_;
};

// Accepts nothing: a socket that reports zero bytes written.
class ZeroWriteStream final : public ByteStream {
 public:
  Task<ThinResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  // Counts each call, so a test can check that the sender stops after the first zero-byte write
  // instead of retrying forever.
  Task<ThinResult<std::size_t>> write_some(ByteView) override {
    ++writes;
    co_return std::size_t{0};
  }
  int writes = 0;
};

// Spawns the task and runs the context until it has no work left. An exception from the task is
// rethrown inside the completion handler and so escapes ioc.run(). restart() lets the same context
// run the next task.
template <class T>
T run_on(asio::io_context& ioc, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ioc.run();
  ioc.restart();
  return std::move(*out);
}

// Copies bytes into a string so they compare directly with beast::test::stream::str().
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds an 8-byte header in which the announced length counts the header itself. With large, the
// length is 32-bit big-endian in bytes 0-3; otherwise it is 16-bit in bytes 0-1. Byte 4 is the
// packet type and the rest stay zero. For example, len 256 gives 00 00 01 00 when large and 01 00
// 00 00 when not.
Bytes header(std::uint32_t len, std::uint8_t type, bool large) {
  Bytes h(8, 0);
  if (large) {
    h[0] = std::uint8_t(len >> 24), h[1] = std::uint8_t(len >> 16), h[2] = std::uint8_t(len >> 8), h[3] = std::uint8_t(len);
  } else {
    h[0] = std::uint8_t(len >> 8), h[1] = std::uint8_t(len);
  }
  h[4] = type;
  return h;
}

Bytes cat_bytes(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Scripted bytes on an in-memory pair for the packet layer to read from the client side;
// what the layer writes lands in `server`. With `then_end` the peer closes after the bytes.
struct ScriptedWire {
  asio::io_context ioc;
  beast::test::stream client{ioc};
  beast::test::stream server{ioc};
  BeastByteStream stream{client};

  // A nonzero read_size caps every client read at that many bytes, which forces partial reads. The
  // appended bytes are what the client reads. Closing the server makes the client see an end once
  // it has drained them.
  ScriptedWire(const Bytes& wire, bool then_end, std::size_t read_size = 0) {
    client.connect(server);
    if (read_size != 0) client.read_size(read_size);
    client.append(std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
    if (then_end) server.close();
  }
};

// Short close waits, so closing against the fake listener does not slow the tests.
const CloseTimes kQuickClose{std::chrono::milliseconds(500), std::chrono::milliseconds(100)};

// The fake listener knows SCOTT/tiger; each test adds its statements.
fake_oracle::Script scott_script() {
  fake_oracle::Script s;
  s.accounts["SCOTT"] = fake_oracle::Account{"tiger", 18453, "00112233445566778899AABBCCDDEEFF"};
  return s;
}

class AsioConnection : public ::testing::Test {
 protected:
  // The listener's own port on loopback, with the account the script knows.
  static ConnectParams params_for(const fake_oracle::FakeListener& fake) {
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = fake.port();
    p.service = "FREEPDB1";
    p.user = "scott";
    p.password = SecretString(std::string("tiger"));
    return p;
  }
  auto connect(const fake_oracle::FakeListener& fake) {
    return run_on(ioc, thin_connection_connect(params_for(fake), HostFacts{}));
  }

  // Each test edits its own copy of the script before building a FakeListener from it.
  fake_oracle::Script script = scott_script();
  asio::io_context ioc;
};

}  // namespace

TEST(PacketFraming, whole_packets_from_partial_reads) {
  struct Case {
    bool large;
    std::uint32_t announced;
    std::size_t payload;
  };
  // 256 announced means 8 header bytes plus 248 payload, in both header forms. The cases
  // announcing 0, 8 and 5 carry no payload, yet each still yields the full 8-byte header. So a
  // length below 8 does not make the layer stop inside the header.
  for (const Case c : {Case{true, 256, 248}, Case{false, 256, 248}, Case{true, 0, 0}, Case{true, 8, 0}, Case{false, 5, 0}}) {
    // Chunks of 1 and 3 split the header itself across reads; 4096 gets everything in one read.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
      ScriptedWire w(cat_bytes({header(c.announced, 6, c.large), Bytes(c.payload, 0x5A)}), false, chunk);
      auto p = run_on(w.ioc, thin_receive_packet(w.stream, c.large));
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ((*p)->size(), 8 + c.payload) << c.announced << " in chunks of " << chunk;
    }
  }
}

TEST(PacketFraming, early_end_oversize_and_zero_writes_fail) {
  struct Case {
    const char* what;
    Bytes wire;
    ThinErrorKind kind;
    std::string text;
  };
  // The first case ends 5 bytes short of a header. The second announces 20 bytes but carries only
  // 13. The third announces 16 MiB + 1 = 16777217 bytes and must be refused as Protocol from the
  // header alone.
  const Case cases[] = {
      {"3 header bytes", Bytes{0, 0, 1}, ThinErrorKind::Io, "early eof"},
      {"payload cut", cat_bytes({header(20, 6, true), Bytes(5, 1)}), ThinErrorKind::Io, "early eof"},
      {"over 16 MiB", header((16u << 20) + 1, 6, true), ThinErrorKind::Protocol, "exceeds"},
  };
  for (const auto& c : cases) {
    // Every case ends the stream after its bytes, so a reader that waits for more would see an
    // end, not hang.
    ScriptedWire w(c.wire, true);
    auto p = run_on(w.ioc, thin_receive_packet(w.stream, true));
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().kind, c.kind) << c.what;
    EXPECT_NE(p.error().text().find(c.text), std::string::npos) << c.what << ": " << p.error().text();
  }
  asio::io_context ioc;
  ZeroWriteStream z;
  const Bytes packet = write_marker_packet(kMarkerReset, true);
  // A zero-byte write must end the send as an Io error; counting the writes shows there was no
  // retry.
  auto w = run_on(ioc, thin_send_packet(z, packet));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ThinErrorKind::Io);
  EXPECT_EQ(z.writes, 1) << "a zero-byte write ends the send";
}

TEST(PacketFraming, reset_exchange) {
  // Announces 13 bytes: the 8-byte header plus the 5 payload bytes that follow.
  const Bytes data = cat_bytes({header(13, 6, true), Bytes{0, 0, 4, 1, 2}});
  const Bytes brk = write_marker_packet(kMarkerBreak, true);
  const Bytes rst = write_marker_packet(kMarkerReset, true);
  // A type-12 packet announcing 10 bytes, so its payload is only 2 bytes.
  const Bytes short_marker = cat_bytes({header(10, 12, true), Bytes{1, 0}});
  struct Case {
    const char* what;
    Bytes wire;
    bool ok;
    std::string error_start;
  };
  // Markers on either side of the reset are skipped until a data packet arrives. A data packet
  // that arrives before any reset is returned as it is. An end before the reset reads as an I/O
  // error, and an end after it reads as the closed-connection message.
  const Case cases[] = {
      {"data before any reset", data, true, ""},
      {"break, short marker, reset, data", cat_bytes({brk, short_marker, rst, data}), true, ""},
      {"reset, more markers, data", cat_bytes({rst, brk, rst, data}), true, ""},
      {"end before the reset", brk, false, "I/O error"},
      {"end after the reset", rst, false, "Query failed - Oracle closed the connection"},
  };
  for (const auto& c : cases) {
    ScriptedWire w(c.wire, true);
    auto p = run_on(w.ioc, thin_read_after_reset(w.stream, true));
    EXPECT_EQ(bool(p), c.ok) << c.what;
    if (p) {
      EXPECT_EQ(**p, data) << c.what;
    } else {
      // rfind with position 0 checks that the error text begins with the expected words.
      EXPECT_EQ(p.error().text().rfind(c.error_start, 0), 0u) << c.what << ": " << p.error().text();
    }
    // We answered with exactly one reset marker.
    EXPECT_EQ(w.server.str(), as_text(rst)) << c.what;
  }
}

TEST_F(AsioConnection, handshake_answers) {
  struct Case {
    const char* what;
    fake_oracle::Script script;
    std::optional<ThinErrorKind> error;
  };
  // Starts each case from the SCOTT script and applies the one change that case is about.
  auto with = [](auto f) {
    fake_oracle::Script s = scott_script();
    f(s);
    return s;
  };
  Case cases[] = {
      {"plain", with([](auto&) {}), std::nullopt},
      {"two resends", with([](auto& s) { s.resends = 2; }), std::nullopt},
      {"no out-of-band", with([](auto& s) { s.oob = false; }), std::nullopt},
      {"version 318 with break check", with([](auto& s) { s.version = 318; }), std::nullopt},
      {"refused", with([](auto& s) { s.answer = fake_oracle::Answer::Refuse; }), ThinErrorKind::ConnectionRefused},
      {"redirected", with([](auto& s) { s.answer = fake_oracle::Answer::Redirect; }), ThinErrorKind::RedirectUnsupported},
      {"version 314", with([](auto& s) { s.version = 314; }), ThinErrorKind::UnsupportedProtocolVersion},
  };
  for (auto& c : cases) {
    fake_oracle::FakeListener fake(c.script);
    auto r = connect(fake);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      // Successful handshakes are closed, and the listener must record a logoff on its single
      // session.
      auto closed = run_on(ioc, thin_connection_close(**r, kQuickClose));
      EXPECT_TRUE(closed);
      auto seen = fake.seen(1);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].logged_off) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.error) << c.what << ": " << r.error().text();
    }
  }
}

using StartedOn = async::Channel<std::thread::id>;

// The caller's time-out, as thin_connect races it: here it fires once the key work has begun.
Task<std::variant<ThinResult<std::shared_ptr<ThinConnection>>, std::optional<std::thread::id>>> connect_until_key_work(
    ConnectParams p, RandomSource random, std::shared_ptr<StartedOn> started) {
  using namespace asio::experimental::awaitable_operators;
  // The random source is passed in so the test can tell when the key work begins and can hold it
  // there.
  auto connecting = thin_connection_connect(std::move(p), HostFacts{}, std::move(random));
  auto key_work = started->receive();
  // Awaitable operator|| yields a variant holding whichever side finishes first and cancels the
  // other. Index 0 is the connect's result; index 1 is the thread id from the key work.
  co_return co_await (std::move(connecting) || std::move(key_work));
}

// The logon's PBKDF2 work runs where blocking is allowed, and an attempt given up meanwhile
// returns at once and sends nothing more: the key work here stands still until released.
TEST_F(AsioConnection, logon_key_work_runs_on_the_blocking_pool_and_gives_way_to_the_time_out) {
  fake_oracle::FakeListener fake(script);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Capacity 1 lets try_send deliver the single thread id without a receiver already waiting.
  auto started = std::make_shared<StartedOn>(1);
  // Reports the thread it runs on, then blocks for up to 10 s until released, and finally fills
  // the buffer with 7s. The bounded wait keeps a stuck test from hanging forever.
  RandomSource held = [started, released](std::span<std::uint8_t> out) {
    started->try_send(std::this_thread::get_id());
    released.wait_for(std::chrono::seconds(10));
    std::fill(out.begin(), out.end(), std::uint8_t(7));
  };
  auto raced = run_on(ioc, connect_until_key_work(params_for(fake), held, started));
  // Released only after the race has returned, so the connect must have given up while its key
  // work was still blocked.
  release.set_value();
  ASSERT_EQ(raced.index(), 1u) << "the connect finished before its key work began";
  const auto& on = std::get<1>(raced);
  ASSERT_TRUE(on.has_value());
  EXPECT_NE(*on, std::this_thread::get_id()) << "the key work ran on the I/O thread";
  const auto seen = fake.seen();
  // The abandoned key work runs on to its end on the pool: wait for it, so the test's process
  // never exits under a job still inside OpenSSL.
  ASSERT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(60))) << "the abandoned key work never ended";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].phase_two_keys.empty()) << "the abandoned logon went on to phase two";
}

TEST_F(AsioConnection, sequence_numbers_wrap_past_255_and_are_never_zero) {
  fake_oracle::Canned one;
  one.columns = {{2, "N", 0, 0, 22, 22, 0}};
  one.rows = {{fake_oracle::FakeCell::of({0xC1, 0x02})}};
  script.statements["SELECT 1 FROM DUAL"] = one;
  fake_oracle::FakeListener fake(script);
  auto c = connect(fake);
  ASSERT_TRUE(c) << c.error().text();
  // 260 executes plus their close-cursor calls carry the numbers well past 255, so they must wrap
  // at least once.
  for (int i = 0; i < 260; ++i) {
    auto r = run_on(ioc, thin_connection_run(**c, "SELECT 1 FROM DUAL", {}, StatementOptions{1, false}));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  run_on(ioc, thin_connection_close(**c, kQuickClose));
  auto seen = fake.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].executes.size(), 260u);
  // The logon's two calls were 1 and 2; each close-cursor call takes a number of its own.
  EXPECT_EQ(seen[0].executes[0].sequence, 3u);
  std::vector<unsigned> calls;
  // Rebuilds the order on the wire: an execute's close-cursor number comes before its own, and a
  // close_sequence of 0 means that execute carried no close.
  for (const auto& e : seen[0].executes) {
    if (e.close_sequence) calls.push_back(e.close_sequence);
    calls.push_back(e.sequence);
  }
  unsigned previous = calls[0];
  bool wrapped = false;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const unsigned s = calls[i];
    EXPECT_NE(s, 0u);
    // The only decrease allowed is the wrap from 255 to 1; every other step is exactly +1, and 0
    // never appears.
    if (s < previous) {
      EXPECT_EQ(previous, 255u);
      EXPECT_EQ(s, 1u);
      wrapped = true;
    } else {
      EXPECT_EQ(s, previous + 1);
    }
    previous = s;
  }
  EXPECT_TRUE(wrapped);
}

// Every statement opens a server cursor; unless the client closes them the session stops at
// the server's OPEN_CURSORS with ORA-01000.
TEST_F(AsioConnection, cursors_are_closed_with_the_next_call_so_a_long_session_never_runs_out) {
  fake_oracle::Canned one;
  one.columns = {{2, "N", 0, 0, 22, 22, 0}};
  one.rows = {{fake_oracle::FakeCell::of({0xC1, 0x02})}};
  script.statements["SELECT 1 FROM DUAL"] = one;
  script.statements["SELECT 2 FROM DUAL"] = one;
  fake_oracle::Canned update;
  update.row_count = 1;
  script.statements["UPDATE T SET A = 1"] = update;
  // With a limit of 3, twelve statements would exceed it unless earlier cursors are closed along
  // the way.
  script.max_open_cursors = 3;
  fake_oracle::FakeListener fake(script);
  auto c = connect(fake);
  ASSERT_TRUE(c) << c.error().text();
  const char* texts[] = {"SELECT 1 FROM DUAL", "UPDATE T SET A = 1", "SELECT 2 FROM DUAL"};
  for (int i = 0; i < 12; ++i) {
    // i % 3 cycles through the three texts; the second option is set only for the UPDATE.
    auto r = run_on(ioc, thin_connection_run(**c, texts[i % 3], {}, StatementOptions{1, i % 3 == 1}));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  run_on(ioc, thin_connection_close(**c, kQuickClose));
  auto seen = fake.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].failure, "");
  ASSERT_EQ(seen[0].executes.size(), 12u);
  // At most two open at once: the previous cursor and the current one, before the next call closes
  // it.
  EXPECT_LE(seen[0].most_open_cursors, 2u);
  // Each call closes the cursor of the one before it, and only that.
  for (std::size_t i = 1; i < seen[0].executes.size(); ++i)
    EXPECT_EQ(seen[0].executes[i].closed_before.size(), 1u) << i;
  // Eleven closes for twelve cursors, because the last statement's cursor has no later call to
  // close it.
  EXPECT_EQ(seen[0].closed_cursors.size(), 11u);
}

// The describe names a collection column's type but not its element type. The client looks
// the element type up once per type and connection and decodes the images the answer brought
// with it; read as VARCHAR2, the NUMBER elements would not even decode. The statement itself
// runs once a call: a query with side effects must not have them twice. Cells show only the
// type's name, so a call into cells needs no lookup.
TEST_F(AsioConnection, collection_columns_decode_with_the_element_type_of_their_type) {
  const std::string sql = "SELECT ID, TAGS, WORDS FROM LISTS";
  fake_oracle::Canned lists;
  lists.columns = {{2, "ID", 0, 0, 22, 22, 0},
                   {109, "TAGS", 0, 0, 0, 0, 0, "HR", "NUM_LIST"},
                   {109, "WORDS", 0, 0, 0, 0, 0, "HR", "WORD_LIST"}};
  const fake_oracle::Bytes tags{0x88, 0x01, 0x0E, 0x01, 0x01, 0x03, 0x03, 0x02, 0xC1, 0x02, 0xFF, 0x02, 0xC1, 0x03};
  const fake_oracle::Bytes words{0x88, 0x01, 0x0A, 0x01, 0x01, 0x03, 0x01, 0x02, 'a', 'b'};
  lists.rows = {{fake_oracle::FakeCell::of({0xC1, 0x02}), fake_oracle::FakeCell::of(tags), fake_oracle::FakeCell::of(words)},
                {fake_oracle::FakeCell::of({0xC1, 0x03}), fake_oracle::FakeCell::null(), fake_oracle::FakeCell::null()},
                {fake_oracle::FakeCell::of({0xC1, 0x04}), fake_oracle::FakeCell::of(tags), fake_oracle::FakeCell::of(words)}};
  script.statements[sql] = lists;
  auto lookups = std::make_shared<std::vector<std::string>>();
  // Answers only the element-type query and records its second bind, the type name. NUM_LIST
  // resolves to NUMBER and any other name to VARCHAR2; every other text returns nullopt.
  script.resolve = [lookups](const std::string& text, const std::vector<std::optional<std::string>>& binds)
      -> std::optional<fake_oracle::Canned> {
    if (text != "SELECT ELEM_TYPE_NAME FROM ALL_COLL_TYPES WHERE OWNER = :1 AND TYPE_NAME = :2") return std::nullopt;
    const std::string name = binds.size() == 2 && binds[1] ? *binds[1] : "";
    lookups->push_back(name);
    fake_oracle::Canned c;
    c.columns = {{1, "ELEM_TYPE_NAME", 0, 0, 128, 128, 1}};
    c.rows = {{fake_oracle::FakeCell::text(name == "NUM_LIST" ? "NUMBER" : "VARCHAR2")}};
    return c;
  };
  fake_oracle::FakeListener fake(script);
  auto c = connect(fake);
  ASSERT_TRUE(c) << c.error().text();
  {
    ResultRows cells;
    StatementOptions into_cells;
    into_cells.cells = &cells;
    // With a cells target, collection columns come back as their type name in parentheses, and a
    // null stays null.
    auto r = run_on(ioc, thin_connection_run(**c, sql, {}, into_cells));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0][1], CellValue::text("(HR.NUM_LIST)"));
    EXPECT_EQ(cells[0][2], CellValue::text("(HR.WORD_LIST)"));
    EXPECT_EQ(cells[1][1], CellValue::null());
  }
  // The cells call made no lookup at all.
  EXPECT_TRUE(lookups->empty());
  // Two full runs, where only the first should need lookups; the second must reuse what the
  // connection already learned.
  for (int run = 0; run < 2; ++run) {
    auto r = run_on(ioc, thin_connection_run(**c, sql, {}, StatementOptions{}));
    ASSERT_TRUE(r) << run << ": " << r.error().text();
    const auto& rows = r->result.rows;
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
      ASSERT_EQ(rows[i].values[1].kind(), OracleValue::Kind::Collection) << run << " " << i;
      // Alternative 14 of the value's variant is taken as the collection and dereferenced to reach
      // its DbObject.
      const DbObject& t = *std::get<14>(rows[i].values[1].data);
      EXPECT_EQ(t.type_name, "HR.NUM_LIST");
      EXPECT_EQ(t.elements, (std::vector<OracleValue>{OracleValue::integer(1), OracleValue::null(), OracleValue::integer(2)}));
      const DbObject& w = *std::get<14>(rows[i].values[2].data);
      EXPECT_EQ(w.elements, (std::vector<OracleValue>{OracleValue::string("ab")}));
    }
    EXPECT_EQ(rows[1].values[1].kind(), OracleValue::Kind::Null);
  }
  run_on(ioc, thin_connection_close(**c, kQuickClose));
  // Exactly one lookup per type across both runs: a repeat name here would mean the cache was
  // missed.
  EXPECT_EQ(*lookups, (std::vector<std::string>{"NUM_LIST", "WORD_LIST"})) << "each type is looked up once";
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].failure, "");
  std::size_t runs = 0;
  // Counts only executes of this text that really ran, so lookup queries and cursor closes do not
  // add to the total of three.
  for (const auto& e : seen[0].executes) runs += e.sql == sql && e.runs();
  EXPECT_EQ(runs, 3u) << "each call runs the statement once";
}

TEST_F(AsioConnection, a_server_that_only_breaks_ends_the_call_and_the_connection) {
  fake_oracle::Canned breaks;
  breaks.fault = fake_oracle::Fault::Breaks;
  script.statements["UPDATE T SET A = 1"] = breaks;
  fake_oracle::FakeListener fake(script);
  auto c = connect(fake);
  ASSERT_TRUE(c) << c.error().text();
  // The listener answers this statement only with breaks. The call fails as a Connection error and
  // leaves the connection closed.
  auto r = run_on(ioc, thin_connection_run(**c, "UPDATE T SET A = 1", {}, StatementOptions{1, true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ThinErrorKind::Connection);
  EXPECT_TRUE((*c)->is_closed());
  // A call on the closed connection fails at once as ConnectionClosed.
  auto next = run_on(ioc, thin_connection_run(**c, "UPDATE T SET A = 1", {}, StatementOptions{1, true}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ThinErrorKind::ConnectionClosed);
}
