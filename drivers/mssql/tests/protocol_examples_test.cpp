// The protocol document's own example messages, as bytes: the client's encoders must write
// them and the decoders of both sides (client and test server) must read them back.
#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

#include "tds/tokens.hpp"
#include "tds_test_util.hpp"
#include "tds/wire.hpp"

using namespace lumvex::mssql::tds;

namespace {

// Reads hex digits two at a time and skips whitespace, so the literals can be split across lines
// and grouped by byte. hi holds the high nibble until its partner arrives, and letters are read
// case-insensitively. For example, "1a" gives 1*16 + 10 = 26. A lone trailing digit is dropped.
Bytes example_bytes(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Drops the fixed-size packet header, leaving the message body that the decoders and writers work
// on.
std::span<const std::uint8_t> payload_of(const Bytes& packet) { return std::span(packet).subspan(kHeaderSize); }

// Section 4.1: PRELOGIN with version 9.0.0.0, ENCRYPT_ON, no instance, a thread id and MARS on.
const Bytes kExamplePrelogin = example_bytes(
    "12 01 00 2F 00 00 01 00 00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00"
    "01 FF 09 00 00 00 00 00 01 00 B8 0D 00 00 01");

// Section 4.2: a TDS 7.2 LOGIN7 from host "skostov1", user "sa", application "OSQL-32", library "ODBC".
const Bytes kExampleLogin7 = example_bytes(
    "10 01 00 90 00 00 01 00 88 00 00 00 02 00 09 72 00 10 00 00 00 00 00 07 00 01 00 00 00 00 00 00"
    "E0 03 00 00 00 00 00 00 09 04 00 00 5E 00 08 00 6E 00 02 00 72 00 00 00 72 00 07 00 80 00 00 00"
    "80 00 00 00 80 00 04 00 88 00 00 00 88 00 00 00 00 50 8B E2 B7 8F 88 00 00 00 88 00 00 00 88 00"
    "00 00 00 00 00 00 73 00 6B 00 6F 00 73 00 74 00 6F 00 76 00 31 00 73 00 61 00 4F 00 53 00 51 00"
    "4C 00 2D 00 33 00 32 00 4F 00 44 00 42 00 43 00");

// Section 4.6: a SQL batch with ALL_HEADERS.
const Bytes kExampleSqlBatch = example_bytes(
    "01 01 00 5C 00 00 01 00 16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 01 00 00 00 00 0A 00"
    "73 00 65 00 6C 00 65 00 63 00 74 00 20 00 27 00 66 00 6F 00 6F 00 27 00 20 00 61 00 73 00 20 00"
    "27 00 62 00 61 00 72 00 27 00 0A 00 20 00 20 00 20 00 20 00 20 00 20 00 20 00 20 00");

// Section 4.7: its answer, one VARCHAR(3) column "bar" holding "foo", and a counted DONE.
const Bytes kExampleSqlBatchReply = example_bytes(
    "04 01 00 33 00 00 01 00 81 01 00 00 00 00 00 20 00 A7 03 00 09 04 D0 00 34 03 62 00 61 00 72 00"
    "D1 03 00 66 6F 6F FD 10 00 C1 00 01 00 00 00 00 00 00 00");

// Section 4.8: an RPC of procedure "foo3" by name with one unnamed smallint parameter that
// asks for its default (NULL value).
const Bytes kExampleRpc = example_bytes(
    "03 01 00 2F 00 00 01 00 16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 01 00 00 00 00 04 00"
    "66 00 6F 00 6F 00 33 00 00 00 00 02 26 02 00");

// Section 4.10: ATTENTION is a bare header.
const Bytes kExampleAttention = example_bytes("06 01 00 08 00 00 01 00");

// Each example must be a single final packet. Its body is then framed again, and byte equality
// shows that frame_message writes the same header for any message that fits one default-size
// packet.
TEST(TdsProtocolExamples, packet_headers_parse_and_framing_writes_them) {
  struct Case {
    const char* name;
    const Bytes* packet;
    std::uint8_t type;
  };
  const Case cases[] = {{"prelogin", &kExamplePrelogin, kPrelogin},  {"login7", &kExampleLogin7, kLogin7},
                        {"batch", &kExampleSqlBatch, kSqlBatch},     {"reply", &kExampleSqlBatchReply, kReply},
                        {"rpc", &kExampleRpc, kRpc},                 {"attention", &kExampleAttention, kAttention}};
  for (const auto& c : cases) {
    auto h = parse_header(*c.packet);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->type, c.type) << c.name;
    EXPECT_EQ(h->status, kStatusEom) << c.name;
    // The length field counts the whole packet, header included, so it must equal the full example
    // size.
    EXPECT_EQ(h->length, c.packet->size()) << c.name;
    EXPECT_EQ(h->spid, 0) << c.name;
    EXPECT_EQ(h->packet_id, 1) << c.name;
    // One packet, EOM, numbered 1: our framing of the same payload is the same bytes.
    EXPECT_EQ(frame_message(c.type, payload_of(*c.packet), kDefaultPacketSize), *c.packet) << c.name;
  }
}

// The example is decoded, encoded and framed again. Any field the decoder drops or the encoder
// changes shows up as a byte difference against the example.
TEST(TdsProtocolExamples, prelogin_decodes_and_encodes_byte_for_byte) {
  auto p = decode_prelogin(payload_of(kExamplePrelogin));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 0x09000000u);
  EXPECT_EQ(p->sub_build, 0);
  EXPECT_EQ(p->encryption, Encryption::On);
  EXPECT_EQ(p->instance, "");
  EXPECT_EQ(p->thread_id, std::optional<std::uint32_t>(0x00000DB8));
  EXPECT_EQ(p->mars, std::optional<std::uint8_t>(1));
  EXPECT_FALSE(p->fedauth_required);
  Bytes again = encode_prelogin(*p);
  EXPECT_EQ(frame_message(kPrelogin, again, kDefaultPacketSize), kExamplePrelogin);
}

// Every LOGIN7 field is checked, including the empty ones, so an offset or length error in any
// variable-length field fails here.
TEST(TdsProtocolExamples, login7_decodes_every_field) {
  auto l = decode_login7(payload_of(kExampleLogin7));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->tds_version, 0x72090002u);
  EXPECT_EQ(l->packet_size, 4096u);
  EXPECT_EQ(l->client_prog_version, 0x07000000u);
  EXPECT_EQ(l->client_pid, 0x100u);
  EXPECT_EQ(l->flags1, 0xE0);
  EXPECT_EQ(l->flags2, 0x03);
  EXPECT_EQ(l->lcid, 0x409u);
  EXPECT_EQ(l->hostname, "skostov1");
  EXPECT_EQ(l->username, "sa");
  EXPECT_EQ(l->password.view(), "");
  EXPECT_EQ(l->app_name, "OSQL-32");
  EXPECT_EQ(l->server_name, "");
  EXPECT_EQ(l->library_name, "ODBC");
  EXPECT_EQ(l->language, "");
  EXPECT_EQ(l->database, "");
  // client_id is raw bytes, so it is compared byte for byte rather than as text.
  EXPECT_EQ(l->client_id, (Bytes{0x00, 0x50, 0x8B, 0xE2, 0xB7, 0x8F}));
  EXPECT_TRUE(l->sspi.empty());
  EXPECT_FALSE(l->fedauth_token);
}

// read_all_headers leaves the reader at the end of the header block, so r.pos() marks where the
// UTF-16LE text starts. The decoded text keeps its leading newline and trailing spaces.
TEST(TdsProtocolExamples, sql_batch_reads_its_headers_and_text) {
  Reader r(payload_of(kExampleSqlBatch));
  auto descriptor = read_all_headers(r);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(descriptor, std::optional<std::uint64_t>(0x0100000000000000ull));
  EXPECT_EQ(utf16le_to_utf8(payload_of(kExampleSqlBatch).subspan(r.pos())), "\nselect 'foo' as 'bar'\n        ");
}

// The test helper parses the tokens and collects row values apart from them: the row token sits in
// tokens, but its values are read from read.rows.
TEST(TdsProtocolExamples, sql_batch_reply_parses_and_the_test_server_writes_it) {
  auto data = payload_of(kExampleSqlBatchReply);
  auto read = lumvex::mssql::testing::read_tokens(data);
  ASSERT_EQ(read.last, ReadStatus::Done) << read.error;
  const auto& tokens = read.tokens;
  ASSERT_EQ(tokens.size(), 3u);
  const auto* md = std::get_if<ColMetadata>(&tokens[0]);
  ASSERT_TRUE(md);
  ASSERT_EQ(md->columns.size(), 1u);
  const ColumnDesc& c = md->columns[0];
  EXPECT_EQ(c.name, "bar");
  EXPECT_EQ(c.flags, 0x20);
  EXPECT_EQ(c.type.type, kBigVarChar);
  EXPECT_EQ(c.type.max_len, 3u);
  EXPECT_EQ(c.type.collation.info, 0x00D00409u);
  EXPECT_EQ(c.type.collation.sort_id, 0x34);
  // code_page() is derived from the collation fields read just above, so a wrong collation decode
  // changes this value as well.
  EXPECT_EQ(c.type.collation.code_page(), 1252u);
  ASSERT_TRUE(std::holds_alternative<RowToken>(tokens[1]));
  ASSERT_EQ(read.rows.size(), 1u);
  ASSERT_EQ(read.rows[0].size(), 1u);
  EXPECT_EQ(read.rows[0][0], Value(std::string("foo")));
  const auto* done = std::get_if<Done>(&tokens[2]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, kDoneCount);
  EXPECT_EQ(done->cur_cmd, 0xC1);
  EXPECT_EQ(done->row_count, 1u);

  // The test server's writers give back the same message.
  Writer w;
  // Writing the parsed metadata, row and DONE back with the test server's writers, then framing
  // the result as a reply, must rebuild the example exactly. This ties the client's decoder and
  // the server's encoder to the same layout.
  write_colmetadata(w, md->columns);
  write_row(w, md->columns, read.rows[0]);
  write_done(w, 0xFD, kDoneCount, 1);
  EXPECT_EQ(frame_message(kReply, w.out, kDefaultPacketSize), kExampleSqlBatchReply);
}

// The RPC body is walked field by field in wire order: header block, procedure name, option flags,
// an empty name for an unnamed parameter, then status.
TEST(TdsProtocolExamples, rpc_by_name_reads_its_default_parameter) {
  Reader r(payload_of(kExampleRpc));
  EXPECT_EQ(read_all_headers(r), std::optional<std::uint64_t>(0x0100000000000000ull));
  EXPECT_EQ(r.us_varchar(), "foo3");
  EXPECT_EQ(r.le16(), 0);  // option flags
  EXPECT_EQ(r.b_varchar(), "");
  EXPECT_EQ(r.u8(), 0x02);  // status flags: fDefaultValue
  // read_type_info and ValueReader work on the InputQueue side of the same reader. commit is
  // called before and after reading the type, so each step starts where the last one ended.
  lumvex::InputQueue& q = r;
  q.commit();
  TypeInfo t;
  bool unknown = false;
  ASSERT_TRUE(read_type_info(q, t, &unknown));
  q.commit();
  EXPECT_EQ(t.type, kIntN);
  EXPECT_EQ(t.max_len, 2u);
  // v starts as a non-empty int16. The check below then proves the reader replaced it with the
  // empty Value for NULL instead of leaving it alone.
  Value v = std::int16_t{5};
  ValueReader values;
  ASSERT_EQ(values.read(q, t, v), ReadStatus::Done);
  EXPECT_EQ(v, Value{});
  // Nothing is left over: the example ends right after the NULL value.
  EXPECT_EQ(q.available(), 0u);
  // Our writers encode the same parameter the same way.
  Writer w;
  // Writing the decoded type and an empty Value must give the same three trailing bytes the
  // example carries.
  write_type_info(w, t);
  write_value(w, t, Value{});
  EXPECT_EQ(w.out, (Bytes{0x26, 0x02, 0x00}));
}

}  // namespace
