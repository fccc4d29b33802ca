#include <gtest/gtest.h>

#include "fake_listener/statements.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"
#include "lumvex/oracle_thin/types/oson.hpp"
#include "lumvex/oracle_thin/types/vector.hpp"

using namespace lumvex::oracle_thin;
using lumvex::QueryResult;
namespace fo = fake_oracle;

namespace {

ProtocolCapabilities caps(std::uint8_t v = 24) {
  ProtocolCapabilities c = new_protocol_capabilities();
  c.ttc_field_version = v;
  return c;
}

// The data flags, then the messages.
Bytes payload(const fo::Out& o) {
  Bytes b{0, 0};
  b.insert(b.end(), o.b.begin(), o.b.end());
  return b;
}

fo::Bytes arr(std::initializer_list<int> v) {
  fo::Bytes b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}
template <std::size_t N>
fo::Bytes arr(const std::array<std::uint8_t, N>& a) {
  return fo::Bytes(a.begin(), a.end());
}

const std::vector<fo::FakeColumn> kColumns = {
    {2, "ID", 10, 0, 22, 0, 0},       {1, "NAME", 0, 0, 120, 30, 1},     {12, "BORN", 0, 0, 7, 0, 0},
    {180, "SEEN", 0, 6, 11, 0, 0},    {101, "SCORE", 0, 0, 8, 0, 0},     {23, "TAG", 0, 0, 16, 0, 0},
    {2, "PRICE", 10, 2, 22, 0, 0},
};

std::vector<fo::FakeCell> row(int id, std::string name) {
  return {fo::FakeCell::of(*encode_number(std::to_string(id))),
          fo::FakeCell::text(name),
          fo::FakeCell::of(arr({119, 192, 11, 30, 16, 18, 1})),
          fo::FakeCell::of(arr({120, 124, 3, 15, 11, 31, 46, 29, 205, 101, 0})),
          fo::FakeCell::of(arr(encode_binary_double(-2.5))),
          fo::FakeCell::of(arr({0xDE, 0xAD, 0xBE, 0xEF})),
          fo::FakeCell::of(*encode_number("12.25"))};
}

// A full answer: describe, two rows (the second repeating columns 2-6 by bit vector), completion.
fo::Out full_answer(unsigned v) {
  fo::Out o;
  fo::describe(o, kColumns, v, fo::bytes_of("xyz"));
  fo::row_header(o);
  fo::row_data(o, kColumns, row(1, "Ada"));
  const std::vector<bool> sent = {true, true, false, false, false, false, false};
  fo::bit_vector(o, kColumns.size(), sent);
  fo::row_data(o, kColumns, row(2, "Bob"), sent);
  fo::warning(o, 24344, "success with compilation error");
  fo::status(o);
  fo::error_info(o, 1403, 3, 2);
  return o;
}

void expect_full(const ThinQueryResult& r) {
  ASSERT_EQ(r.columns.size(), kColumns.size());
  EXPECT_EQ(r.columns[0].oracle_type, OracleType::Number);
  EXPECT_EQ(r.columns[0].precision, 10);
  EXPECT_EQ(r.columns[1].name, "NAME");
  EXPECT_EQ(r.columns[1].data_size, 30u);
  EXPECT_EQ(r.columns[1].buffer_size, 120u);
  EXPECT_EQ(r.cursor_id, 3);
  EXPECT_EQ(r.row_count, 2u);
  ASSERT_EQ(r.rows.size(), 2u);
  const QueryResult q = to_query_result(r);
  EXPECT_EQ(q.columns[0].data_type, "NUMBER");
  EXPECT_EQ(q.rows[0].json(),
            R"([1,"Ada","1992-11-30 15:17:00","2024-03-15 10:30:45.500000",-2.5,[222,173,190,239],"12.25"])")
      << "bytes cells are arrays of byte values";
  EXPECT_EQ(q.rows[1].json(),
            R"([2,"Bob","1992-11-30 15:17:00","2024-03-15 10:30:45.500000",-2.5,[222,173,190,239],"12.25"])");
}

}  // namespace

TEST(QueryResponse, decodes_every_column_type_at_each_field_version) {
  for (unsigned v : {7u, 8u, 17u, 20u, 24u}) {
    const Bytes p = payload(full_answer(v));
    auto r = parse_query_response(p, caps(std::uint8_t(v)), {});
    ASSERT_TRUE(r) << v << ": " << r.error().text();
    EXPECT_TRUE(r->complete);
    expect_full(r->result);
  }
}

TEST(QueryResponse, the_same_parse_whatever_the_packet_split) {
  const Bytes p = payload(full_answer(24));
  auto whole = parse_query_response(p, caps(), {});
  ASSERT_TRUE(whole);
  const QueryResult expected = to_query_result(whole->result);
  for (std::size_t cut = 2; cut < p.size(); ++cut) {
    // Straight into cells: the same rows as through values.
    lumvex::ResultRows cells;
    QueryResponseReader direct(24, {}, cells);
    Bytes head(p.begin(), p.begin() + std::ptrdiff_t(cut));
    Bytes tail{0, 0};
    tail.insert(tail.end(), p.begin() + std::ptrdiff_t(cut), p.end());
    ASSERT_TRUE(direct.feed_packet(head));
    auto fin = direct.feed_packet(tail);
    ASSERT_TRUE(fin && *fin) << cut;
    ASSERT_EQ(cells, expected.rows) << cut;

    QueryResponseReader reader(24, {});
    Bytes first(p.begin(), p.begin() + std::ptrdiff_t(cut));
    auto a = reader.feed_packet(first);
    ASSERT_TRUE(a) << cut << ": " << a.error().text();
    ASSERT_FALSE(*a) << cut;
    Bytes second{0, 0};  // each later packet carries its own data flags
    second.insert(second.end(), p.begin() + std::ptrdiff_t(cut), p.end());
    auto b = reader.feed_packet(second);
    ASSERT_TRUE(b) << cut << ": " << b.error().text();
    ASSERT_TRUE(*b) << cut;
    expect_full(reader.result());
    // The one-shot parser on the cut payload reports the underflow.
    if (cut > 2) {
      auto partial = parse_query_response(first, caps(), {});
      if (!partial) EXPECT_EQ(partial.error().kind, ThinErrorKind::BufferUnderflow) << cut;
      else EXPECT_FALSE(partial->complete) << cut;
    }
  }
}

TEST(QueryResponse, piggybacks_return_parameters_and_completion_rules) {
  fo::Out o;
  for (unsigned op : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u}) fo::piggyback(o, op);
  fo::return_parameters(o);
  fo::error_info(o, 0, 5, 9);
  o.u8(99);  // bytes after the completion are not read
  auto r = parse_query_response(payload(o), caps(), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->result.cursor_id, 5);
  EXPECT_EQ(r->result.row_count, 9u);

  struct Bad {
    fo::Out body;
    ThinErrorKind kind;
    std::string text;
  };
  std::vector<Bad> bad;
  {
    fo::Out b;
    fo::piggyback(b, 6);
    bad.push_back({b, ThinErrorKind::Protocol, "protocol error: unknown server-side piggyback opcode 6"});
  }
  {
    fo::Out b;
    fo::error_info(b, 942, 0, 0, "ORA-00942: table or view does not exist\n");
    bad.push_back({b, ThinErrorKind::Oracle, "ORA-00942: ORA-00942: table or view does not exist"});
  }
  {
    fo::Out b;
    b.u8(5);
    bad.push_back({b, ThinErrorKind::Protocol, "protocol error: unknown message type 5"});
  }
  {
    fo::Out b;
    fo::status(b);
    fo::end_of_response(b);
    bad.push_back({b, ThinErrorKind::Protocol, "protocol error: end of response before the call completed"});
  }
  for (const auto& c : bad) {
    auto e = parse_query_response(payload(c.body), caps(), {});
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_EQ(e.error().text(), c.text);
  }
  EXPECT_EQ(parse_query_response(Bytes{0, 0}, caps(), {}).error().text(), "protocol error: Query response too short");
  // A status alone: not complete, the connection reads on.
  fo::Out s;
  fo::status(s);
  auto st = parse_query_response(payload(s), caps(), {});
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->complete);
}

TEST(QueryResponse, values_that_do_not_decode_fail_the_column) {
  struct Case {
    fo::FakeColumn column;
    fo::FakeCell cell;
    std::string error;   // empty: decodes to `shown`
    std::string shown;
  };
  const Case cases[] = {
      {{101, "D"}, fo::FakeCell::of(arr({1, 2, 3, 4, 5})), "data conversion error: column D: BINARY_DOUBLE image of 5 bytes", ""},
      {{100, "F"}, fo::FakeCell::of(arr({0xBF, 0x80, 0, 0})), "", "1.0"},
      {{100, "F"}, fo::FakeCell::of(arr({0xBF, 0x80, 0})), "data conversion error: column F: BINARY_FLOAT image of 3 bytes", ""},
      {{183, "I"}, fo::FakeCell::of(arr({0x80, 0, 0, 1})), "", "\"unsupported type IntervalDs (hex 80000001)\""},
      {{1, "V"}, fo::FakeCell::of(arr({0x61, 0xFF})), "", "\"a\xEF\xBF\xBD\""},
      {{1, "V"}, fo::FakeCell::null(), "", "null"},
      {{1, "V"}, fo::FakeCell::of({}), "", "null"},
      {{2, "N"}, fo::FakeCell::of(arr({193, 2, 51})), "", "\"1.5\""},
      {{12, "D"}, fo::FakeCell::of(arr({1, 2, 3})), "data conversion error: Oracle DATE requires 7 bytes, got 3", ""},
      {{8, "L"}, fo::FakeCell::text("long text"), "", "\"long text\""},
      {{8, "L"}, fo::FakeCell::null(), "", "null"},
      {{24, "LR"}, fo::FakeCell::of(fo::Bytes(300, 0x41)), "", ""},
  };
  for (const auto& c : cases) {
    fo::Out o;
    fo::describe(o, {c.column}, 24);
    fo::row_data(o, {c.column}, {c.cell});
    fo::error_info(o, 1403, 1, 1);
    auto r = parse_query_response(payload(o), caps(), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.column.name;
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.column.name << ": " << r.error().text();
    ASSERT_EQ(r->result.rows.size(), 1u);
    if (c.shown.empty()) continue;
    const QueryResult q = to_query_result(r->result);
    EXPECT_EQ(q.rows[0].cell(0).json(), c.shown) << c.column.name;
  }
}

TEST(ErrorInfo, layouts_and_error_only_answers) {
  fo::Out o;
  fo::error_info(o, 0, 0, 0);
  EXPECT_EQ(o.b.size(), 1u + 32u) << "the smallest body is 32 bytes";
  {
    ReadBuffer b = ReadBuffer::from_slice(Bytes(o.b.begin() + 1, o.b.end()));
    auto e = read_error_info(b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 0u);
    EXPECT_FALSE(e->message);
    EXPECT_EQ(b.remaining(), 0u);
  }
  fo::Out t;
  fo::error_info(t, 942, 256, 0, "  table missing\n");
  {
    ReadBuffer b = ReadBuffer::from_slice(Bytes(t.b.begin() + 1, t.b.end()));
    auto e = read_error_info(b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cursor_id, 256);
    EXPECT_EQ(e->message, "table missing");
  }
  // The error-only answer after a break uses the short layout.
  fo::Out s;
  s.u8(4).ub(0);
  for (int i = 0; i < 5; ++i) s.ub(0);
  s.ub(0).ub(0);
  for (int i = 0; i < 6; ++i) s.u8(0);
  s.ub(0).ub(0).u8(0).ub(0).ub(0).ub(0).u8(0).u8(0).ub(0).ub(0).ub(0).ub(0).ub(0).ub(0);
  s.ub(1017).ub(0).u8(0xFF);
  EXPECT_EQ(parse_error_response(payload(s)).text(), "ORA-01017: ORA-01017");
  fo::Out bad;
  bad.u8(6);
  EXPECT_EQ(parse_error_response(payload(bad)).text(), "protocol error: Expected error message type 4, got 6");
}

TEST(DmlResponse, passes_over_row_messages_and_reads_the_count) {
  fo::Out o;
  o.u8(6).u8(7).u8(16);
  fo::piggyback(o, 1);
  fo::error_info(o, 0, 4, 3);
  fo::end_of_response(o);
  auto r = parse_dml_response(payload(o));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->row_count, 3u);
  EXPECT_EQ(r->cursor_id, 4);
  fo::Out e;
  fo::error_info(e, 1, 0, 0, "ORA-00001: unique constraint violated");
  EXPECT_EQ(parse_dml_response(payload(e)).error().kind, ThinErrorKind::Oracle);
}

TEST(QueryResponse, json_and_vector_columns_decode_or_fail_by_name) {
  lumvex::JsonValue doc = lumvex::JsonValue::object();
  doc.set("price", lumvex::JsonValue::number_text("12.30000000000000000001"));
  const Bytes oson = *encode_oson(doc);
  OracleVector vec;
  vec.dense.format = VectorElements::Format::Float32;
  vec.dense.f32 = {1.5f, -2.0f};
  const Bytes vimg = encode_vector(vec);
  struct Case {
    unsigned type;
    Bytes image;
    std::string shown;  // empty: the column fails
  };
  const Case cases[] = {
      {119, oson, R"({"price":12.30000000000000000001})"},
      {119, Bytes{0xFF, 0x4A, 0x5A, 0x07}, ""},
      {127, vimg, "[1.5,-2]"},
      {127, Bytes{0x0A, 0, 0, 0, 2, 0, 0, 0, 1, 0}, ""},
  };
  for (const auto& c : cases) {
    const fo::FakeColumn col{c.type, "DOC"};
    fo::Out o;
    fo::describe(o, {col}, 24);
    o.u8(7).ub(1).ub(c.image.size()).ub(8132);
    fo::counted(o, fo::Bytes(c.image.begin(), c.image.end()));
    o.u8(0);
    fo::error_info(o, 1403, 1, 1);
    auto r = parse_query_response(payload(o), caps(), {});
    if (c.shown.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ThinErrorKind::DataConversion);
      EXPECT_NE(r.error().text().find("column DOC"), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(to_query_result(r->result).rows[0].cell(0).json(), c.shown);
  }
}

namespace {

// One answer in DATA packet payloads of at most `size` bytes, each with its own data flags.
std::vector<Bytes> packets_of(const fo::Out& o, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < o.b.size(); off += size - 2) {
    Bytes p{0, 0};
    const std::size_t n = std::min(size - 2, o.b.size() - off);
    p.insert(p.end(), o.b.begin() + std::ptrdiff_t(off), o.b.begin() + std::ptrdiff_t(off + n));
    out.push_back(std::move(p));
  }
  return out;
}

const fo::FakeColumn kLongColumn{8, "DOC", 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 1};

// A LONG value as the define request's answer carries a CLOB: chunks, then its two numbers.
fo::Out long_value_answer(const std::string& text, std::size_t chunk) {
  fo::Out o;
  fo::describe(o, {kLongColumn}, 24);
  fo::row_header(o);
  fo::row_data(o, {kLongColumn}, {fo::FakeCell::text(text)}, {}, chunk);
  fo::error_info(o, 1403, 1, 1);
  return o;
}

}  // namespace

// A value far longer than a packet is gathered as its chunks come: between two packets only
// the unread end of the last one waits, however long the value has grown.
TEST(QueryResponse, a_value_over_many_packets_keeps_only_the_last_packet_waiting) {
  std::string text(4u << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = char('a' + i % 26);
  for (std::size_t chunk : {std::size_t{100}, std::size_t{32767}}) {
    const auto packets = packets_of(long_value_answer(text, chunk), 8192);
    lumvex::ResultRows cells;
    QueryResponseReader into_cells(24, {}, cells);
    QueryResponseReader into_values(24, {});
    std::size_t most_waiting = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      auto a = into_cells.feed_packet(packets[i]);
      auto b = into_values.feed_packet(packets[i]);
      ASSERT_TRUE(a && b) << i << ": " << (a ? b.error().text() : a.error().text());
      EXPECT_EQ(*a, i + 1 == packets.size()) << i;
      most_waiting = std::max({most_waiting, into_cells.pending_size(), into_values.pending_size()});
    }
    EXPECT_LE(most_waiting, 8192u) << chunk;
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].cell(0).text(), text) << chunk;
    ASSERT_EQ(into_values.result().rows.size(), 1u);
    EXPECT_EQ(std::get<1>(into_values.result().rows[0].values[0].data), text) << chunk;
  }
}

// What a server could make the client hold without end is refused as soon as it shows.
TEST(QueryResponse, counts_and_lengths_past_their_limits_are_refused_as_they_arrive) {
  struct Case {
    const char* what;
    fo::Out body;
    std::string error;
  };
  std::vector<Case> cases;
  {
    fo::Out o;
    o.u8(16).u8(0).ub(4000).ub(0xFFFFFFFF).u8(0);
    cases.push_back({"a describe of 2^32-1 columns", o,
                     "protocol error: describe information of 4294967295 columns; at most 4096 are read"});
  }
  {
    fo::Out o;
    fo::describe(o, {kLongColumn}, 24);
    o.u8(6).u8(0).ub(1).ub(0).ub(1).ub(0).ub(0xFFFFFFFF).u8(0);
    cases.push_back({"a row header that skips 4 GiB", o, "protocol error: an answer message of more than 262144 bytes"});
  }
  {
    fo::Out o;
    fo::describe(o, {kLongColumn}, 24);
    o.u8(7).u8(0xFE).ub(0xFFFFFFFF);
    cases.push_back({"a chunk of 4 GiB", o,
                     "data conversion error: column DOC: a value of more than the 16777216 bytes the client reads"});
  }
  {
    fo::Out o;
    fo::describe(o, {kLongColumn}, 24);
    o.u8(7).u8(0xFE);
    const std::string piece(65536, 'v');
    for (int i = 0; i < 257; ++i) o.ub(piece.size()).raw(piece);
    cases.push_back({"a value one chunk past 16 MiB", o,
                     "data conversion error: column DOC: a value of more than the 16777216 bytes the client reads"});
  }
  for (const auto& c : cases) {
    for (bool cells_mode : {false, true}) {
      lumvex::ResultRows cells;
      QueryResponseReader reader = cells_mode ? QueryResponseReader(24, {}, cells) : QueryResponseReader(24, {});
      ThinResult<bool> got = false;
      std::size_t most_waiting = 0;
      for (const auto& p : packets_of(c.body, 65536)) {
        got = reader.feed_packet(p);
        if (!got) break;
        most_waiting = std::max(most_waiting, reader.pending_size());
      }
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
      EXPECT_LE(most_waiting, 65536u) << c.what;
    }
  }
}

// A reader told how many rows were asked for refuses one more; rows into cells stop being
// kept at the byte limit (the rest are read and dropped), rows into values fail there.
TEST(QueryResponse, rows_past_the_asked_count_or_the_byte_limit) {
  const fo::FakeColumn col{1, "T", 0, 0, 4000, 4000, 1};
  fo::Out o;
  fo::describe(o, {col}, 24);
  fo::row_header(o);
  for (int i = 0; i < 40; ++i) fo::row_data(o, {col}, {fo::FakeCell::text(std::string(1000, char('a' + i % 26)))});
  fo::error_info(o, 1403, 9, 40);
  const Bytes whole = payload(o);

  ResponseLimits asked;
  asked.max_rows = 39;
  QueryResponseReader values(24, {}, asked);
  auto more = values.feed_packet(whole);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "protocol error: the server sent more rows than the 39 the request asked for");

  ResponseLimits bytes;
  bytes.max_result_bytes = 10000;
  lumvex::ResultRows cells;
  QueryResponseReader into_cells(24, {}, cells, {}, bytes);
  auto cut = into_cells.feed_packet(whole);
  ASSERT_TRUE(cut && *cut) << (cut ? "" : cut.error().text());
  EXPECT_TRUE(into_cells.cut_at_byte_limit());
  EXPECT_EQ(into_cells.result().cursor_id, 9) << "the completion after the dropped rows is read";
  EXPECT_EQ(cells.size(), 9u);
  EXPECT_LE(cells.text_size(0, cells.size()), 10000u);
  EXPECT_EQ(cells[8].cell(0).text(), std::string(1000, 'i'));

  QueryResponseReader into_values(24, {}, bytes);
  auto failed = into_values.feed_packet(whole);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "protocol error: an answer of more than 10000 bytes");

  // A row whose cells alone pass the limit is dropped while it is read.
  const std::vector<fo::FakeColumn> wide(8, col);
  fo::Out w;
  fo::describe(w, wide, 24);
  fo::row_data(w, wide, std::vector<fo::FakeCell>(8, fo::FakeCell::text(std::string(2000, 'w'))));
  fo::error_info(w, 1403, 2, 1);
  lumvex::ResultRows wide_cells;
  QueryResponseReader wide_reader(24, {}, wide_cells, {}, bytes);
  auto wide_done = wide_reader.feed_packet(payload(w));
  ASSERT_TRUE(wide_done && *wide_done);
  EXPECT_TRUE(wide_reader.cut_at_byte_limit());
  EXPECT_EQ(wide_cells.size(), 0u);
}

// A server cuts its answers at its packet size; one that sends a message a byte at a time
// would have it read again for every byte.
TEST(QueryResponse, a_message_in_pieces_of_a_byte_is_refused) {
  fo::Out o;
  fo::describe(o, kColumns, 24, fo::Bytes(2000, 'f'));
  fo::error_info(o, 1403, 1, 0);
  QueryResponseReader reader(24, {});
  ThinResult<bool> got = reader.feed_packet(Bytes{0, 0});
  for (std::size_t i = 0; got && !*got && i < o.b.size(); ++i) got = reader.feed(ByteView(&o.b[i], 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "protocol error: the answer arrives in pieces too small to read");
  // The same answer in pieces of 512 bytes, the smallest packet a server uses, is read.
  QueryResponseReader sized(24, {});
  ThinResult<bool> done = false;
  for (const auto& p : packets_of(o, 512)) done = sized.feed_packet(p);
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().text());
  EXPECT_EQ(sized.result().columns.size(), kColumns.size());
}

// A JSON document nested deeper than a result's cells hold stays in its cell as text, so the
// cells after it keep their columns.
TEST(QueryResponse, json_nested_past_the_cell_limit_keeps_its_place_as_text) {
  lumvex::JsonValue doc = lumvex::JsonValue::array();
  for (int i = 0; i < 199; ++i) doc = lumvex::JsonValue::array({std::move(doc)});
  const Bytes oson = *encode_oson(doc);
  const std::vector<fo::FakeColumn> cols = {{119, "DOC"}, {1, "AFTER", 0, 0, 10, 10, 1}};
  fo::Out o;
  fo::describe(o, cols, 24);
  o.u8(7).ub(1).ub(oson.size()).ub(8132);
  fo::counted(o, fo::Bytes(oson.begin(), oson.end()));
  o.u8(0);
  fo::counted(o, fo::bytes_of("after"));
  fo::error_info(o, 1403, 1, 1);
  lumvex::ResultRows cells;
  QueryResponseReader reader(24, {}, cells);
  auto done = reader.feed_packet(payload(o));
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().text());
  ASSERT_EQ(cells.size(), 1u);
  ASSERT_EQ(cells[0].size(), 2u);
  EXPECT_EQ(cells[0].cell(0).kind(), lumvex::CellKind::Text);
  EXPECT_EQ(cells[0].cell(0).text(), std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(cells[0].cell(1).text(), "after");
}
