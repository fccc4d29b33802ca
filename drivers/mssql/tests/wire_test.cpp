/*
 * Exercises the TDS wire layer and its NTLM support by encoding, decoding and checking results
 * against fixed expected bytes. Packet framing, the prelogin and login records, the password
 * scramble and the transaction headers are checked by round trips. The NTLM hash, key, proof and
 * message code is checked against fixed hex vectors. The token reader is fed every prefix of a
 * valid stream and thousands of random inputs. Varchar cells are checked to come out as
 * well-formed UTF-8 under every listed code page. The `hex` and `to_hex` helpers turn readable hex
 * text into bytes and back.
 */
#include <gtest/gtest.h>

#include <random>

#include "tds/ntlm.hpp"
#include "tds/tokens.hpp"
#include "tds/wire.hpp"
#include "tds_test_util.hpp"

using namespace lumvex::mssql;
using namespace lumvex::mssql::tds;
using lumvex::mssql::testing::read_tokens;

namespace {

// Reads hex text two digits at a time, skipping spaces found between pairs. A single digit left at
// the end is dropped, because the loop needs two characters: "0a 1" gives {0x0a}.
Bytes hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    // Parses exactly the two characters at `i` in base 16.
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return b;
}

// Prints any range of bytes as lowercase hex, two digits per element, so results compare directly
// with the expected strings.
template <class A>
std::string to_hex(const A& a) {
  std::string s;
  for (auto c : a) {
    char buf[3];
    // The buffer of three holds two digits and the terminating NUL.
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

}  // namespace

TEST(TdsFraming, splits_messages_and_marks_only_the_last_packet_eom) {
  Bytes payload(10000, 0x5a);
  // 10000 bytes with 4096-byte packets fill two packets and spill into a third, which the count at
  // the end checks.
  Bytes framed = frame_message(kSqlBatch, payload, 4096, kStatusResetConnection);
  std::size_t at = 0, packets = 0, total = 0;
  while (at < framed.size()) {
    auto h = parse_header(std::span(framed).subspan(at));
    ASSERT_TRUE(h);
    EXPECT_LE(h->length, 4096);
    // A packet is the last one exactly when its length reaches the end of the framed bytes.
    bool last = at + h->length == framed.size();
    EXPECT_EQ((h->status & kStatusEom) != 0, last);
    // The reset-connection flag passed to `frame_message` must appear on the first packet only.
    EXPECT_EQ((h->status & kStatusResetConnection) != 0, packets == 0);
    // Packet ids count up from 1.
    EXPECT_EQ(h->packet_id, static_cast<std::uint8_t>(packets + 1));
    // Summing each packet's length minus the header must give back the whole payload, so no bytes
    // are lost or added.
    total += h->length - kHeaderSize;
    at += h->length;
    ++packets;
  }
  EXPECT_EQ(total, payload.size());
  EXPECT_EQ(packets, 3u);
}

TEST(TdsPrelogin, round_trips_and_carries_fedauth_only_when_set) {
  Prelogin p;
  p.encryption = Encryption::NotSupported;
  p.thread_id = 77;
  p.fedauth_required = 1;
  // The fedauth flag is set only on this first message; the second one below keeps it unset.
  auto d = decode_prelogin(encode_prelogin(p));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->encryption, Encryption::NotSupported);
  EXPECT_EQ(d->thread_id, 77u);
  EXPECT_EQ(d->fedauth_required, 1);
  Prelogin q;
  // A default `Prelogin` decodes with fedauth unset and encryption `Required`, the field's
  // default.
  auto e = decode_prelogin(encode_prelogin(q));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->fedauth_required);
  EXPECT_EQ(e->encryption, Encryption::Required);
}

TEST(TdsPrelogin, refuses_options_that_point_outside_the_message) {
  for (auto bad : {hex("00 00 20 00 06 ff"), hex("00"), hex("01 00 06 00 01 ff 07"), hex("ff")}) {
    // Every one of these short or inconsistent records must decode to an empty result; the hex of
    // any that does not is printed.
    EXPECT_FALSE(decode_prelogin(bad)) << to_hex(bad);
  }
}

TEST(TdsLogin7, scrambles_the_password_and_round_trips_every_field) {
  Login7 l;
  l.hostname = "ws1";
  l.username = "sa";
  l.password = lumvex::SecretString("Pässwörd#1");
  l.app_name = "app";
  l.server_name = "db.example";
  l.database = "sales";
  Bytes rec = encode_login7(l);
  // The clear password must not appear in the record, in either encoding.
  Bytes clear = utf8_to_utf16le("Pässwörd#1");
  // `std::search` returns `end` only when the UTF-16LE bytes of the password occur nowhere in the
  // record.
  EXPECT_EQ(std::search(rec.begin(), rec.end(), clear.begin(), clear.end()), rec.end());
  auto d = decode_login7(rec);
  ASSERT_TRUE(d);
  // The version and packet size were never set here, so they are the values `encode_login7` writes
  // by default.
  EXPECT_EQ(d->tds_version, 0x74000004u);
  EXPECT_EQ(d->packet_size, 4096u);
  EXPECT_EQ(d->username, "sa");
  EXPECT_EQ(d->password.view(), "Pässwörd#1");
  EXPECT_EQ(d->database, "sales");
  EXPECT_EQ(d->server_name, "db.example");
  EXPECT_FALSE(d->fedauth_token);
}

TEST(TdsLogin7, password_scramble_matches_the_published_rule) {
  // Each byte: nibbles swapped, then XOR 0xA5 ('a' = 0x61 -> 0x16 ^ 0xA5 = 0xB3).
  Bytes b = {0x61, 0x00};
  scramble_password(b);
  // The second byte is 0x00: swapping its nibbles gives 0x00, and 0x00 ^ 0xA5 = 0xA5.
  EXPECT_EQ(b, (Bytes{0xB3, 0xA5}));
  unscramble_password(b);
  EXPECT_EQ(b, (Bytes{0x61, 0x00}));
}

TEST(TdsLogin7, carries_the_access_token_in_the_fedauth_feature_with_the_echo_bit) {
  Login7 l;
  l.fedauth_token = lumvex::SecretString("eyJ0eXAi.token");
  l.fedauth_echo = true;
  auto d = decode_login7(encode_login7(l));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->fedauth_token);
  EXPECT_EQ(d->fedauth_token->view(), "eyJ0eXAi.token");
  EXPECT_TRUE(d->fedauth_echo);
  // Only the token was set, so the decoded record has no user name.
  EXPECT_TRUE(d->username.empty());
}

TEST(TdsLogin7, decoding_refuses_offsets_past_the_record) {
  Login7 l;
  l.username = "sa";
  Bytes rec = encode_login7(l);
  // Bytes 40 and 41 become the little-endian offset 0x7FFF (32767), far past the end of this small
  // record.
  rec[40] = 0xFF;  // user name offset
  rec[41] = 0x7F;
  EXPECT_FALSE(decode_login7(rec));
  // Ten zero bytes are too short to hold the record's fixed part.
  EXPECT_FALSE(decode_login7(Bytes(10, 0)));
}

TEST(TdsHeaders, transaction_descriptor_round_trips) {
  Writer w;
  write_all_headers(w, 0x1122334455667788ull);
  Reader r(w.out);
  EXPECT_EQ(read_all_headers(r), 0x1122334455667788ull);
  EXPECT_TRUE(r.ok());
  // Nothing may be left unread, so the reader consumed exactly what the writer produced.
  EXPECT_EQ(r.left(), 0u);
}

// ---- NTLM ----

TEST(Md4, matches_rfc_1320_vectors) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"", "31d6cfe0d16ae931b73c59d7e0c089c0"}, Case{"a", "bde52cb31de33e46245e05fbdbd6fb24"},
                 Case{"abc", "a448017aaf21d8525fc10ae87aa6729d"},
                 Case{"message digest", "d9130a8164549fe818874806e1c7014b"},
                 Case{"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
                 Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                      "e33b4ddc9c38f2199c3e7b164fcc0536"}}) {
    std::string_view s = c.in;
    // Views the string's characters as bytes, and hashes them without a copy.
    auto d = ntlm::md4(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    EXPECT_EQ(to_hex(d), c.out) << c.in;
  }
}

// The NTLMv2 example of the protocol document (user "User", domain "Domain").
TEST(Ntlm, matches_the_published_ntlmv2_vectors) {
  EXPECT_EQ(to_hex(ntlm::nt_hash("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  // The key is derived from the password, user and domain; each later value in this test is built
  // from it.
  auto key = ntlm::ntowf_v2("Password", "User", "Domain");
  EXPECT_EQ(to_hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  Bytes server = hex("0123456789abcdef");
  Bytes temp = hex(
      "0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"
      "02000c0044006f006d00610069006e00 01000c005300650072007600650072000000 0000 00000000");
  // The proof is computed over the server challenge followed by the blob.
  Bytes msg = server;
  msg.insert(msg.end(), temp.begin(), temp.end());
  auto proof = ntlm::hmac_md5(key, msg);
  EXPECT_EQ(to_hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
  // The session base key is the HMAC of the proof under the same key.
  auto base = ntlm::hmac_md5(key, proof);
  EXPECT_EQ(to_hex(base), "8de40ccadbc14a82f15cb0ad0de95ca3");
  Bytes random(16, 0x55);
  // RC4 encrypts the sixteen 0x55 bytes in place with the base key.
  ntlm::rc4(base, random);
  EXPECT_EQ(to_hex(random), "c5dad2544fc9799094ce1ce90bc9d03e");
}

// The key's user name is upper-cased one UTF-16 unit at a time, as Windows computes it: é and
// д change, ß and the "fi" ligature stay, where full case mapping would lengthen them. The
// expected keys were computed in Python (hmac, a pure-Python MD4, and str.upper kept only
// where it gives one character).
TEST(Ntlm, the_key_upper_cases_user_names_beyond_ascii) {
  struct Case {
    const char* user;
    const char* domain;
    const char* key;
  };
  const Case cases[] = {
      {"User", "Domain", "0c868a403bfd7a93a3001ef22ef02e3f"},
      {"jos\xc3\xa9", "Domain", "3310a3d2eaed47857067cd64498f3164"},
      {"stra\xc3\x9f" "e", "Domain", "d63cd23eda76b551cec5780aa8f94b13"},
      {"\xd0\x94\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9", "CORP", "410daa5ce81647228718d35950064445"},
      {"\xef\xac\x81le", "Domain", "cccc45b9663105cc6c5c3ae7dabd3e24"},
  };
  // Each case derives a key from the same password, so the expected keys differ only by user and
  // domain.
  for (const auto& c : cases) EXPECT_EQ(to_hex(ntlm::ntowf_v2("Password", c.user, c.domain)), c.key) << c.user;
}

TEST(Ntlm, authenticate_message_passes_the_servers_proof_and_mic_check) {
  std::array<std::uint8_t, 8> sc{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes neg = ntlm::negotiate_message();
  // A fixed server challenge, domain and timestamp make the challenge message the same on every
  // run.
  Bytes ch = ntlm::make_challenge(sc, "CORP", 133000000000000000ull);
  ntlm::Credentials c{"CORP", "dbuser", lumvex::SecretString("Secret#1"), "WS1"};
  ntlm::Entropy e;
  // Fixed client entropy makes the authenticate message the same on every run as well.
  e.client_challenge = {9, 9, 9, 9, 9, 9, 9, 9};
  e.exported_session_key.fill(0x42);
  auto a = ntlm::authenticate_message(neg, ch, c, "MSSQLSvc/db:1433", e);
  ASSERT_TRUE(a);
  // The verifier recomputes the proof from the password and checks the MIC over all three
  // messages.
  auto v = ntlm::verify_authenticate(neg, ch, *a, "Secret#1");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->user, "dbuser");
  EXPECT_EQ(v->domain, "CORP");
  EXPECT_TRUE(v->mic_ok);
  // A wrong password must fail the proof check.
  EXPECT_FALSE(ntlm::verify_authenticate(neg, ch, *a, "wrong"));
  // A tampered message fails the MIC.
  Bytes t = *a;
  // Flipping the lowest bit of the final byte changes the message without changing its length.
  t[t.size() - 1] ^= 1;
  EXPECT_FALSE(ntlm::verify_authenticate(neg, ch, t, "Secret#1"));
}

TEST(Ntlm, challenge_parsing_refuses_truncated_and_unterminated_pairs) {
  std::array<std::uint8_t, 8> sc{};
  Bytes ch = ntlm::make_challenge(sc, "CORP", 1);
  // The uncut challenge must parse, so the failures below come only from the cuts.
  EXPECT_TRUE(ntlm::parse_challenge(ch));
  // The cuts are at 10 bytes, at 47 bytes and two bytes short of the end; each must be refused.
  for (std::size_t cut : {std::size_t{10}, std::size_t{47}, ch.size() - 2}) {
    Bytes t(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(ntlm::parse_challenge(t)) << cut;
  }
}

// ---- tokens ----

TEST(TdsTokens, incomplete_tokens_ask_for_more_and_never_read_past_the_input) {
  std::vector<ColumnDesc> cols;
  Writer w;
  ColumnDesc c;
  c.name = "n";
  c.type.type = kNVarChar;
  // A maximum length of 0xFFFF with `plp` set describes a PLP-encoded column, so the value arrives
  // in chunks.
  c.type.max_len = 0xFFFF;
  c.type.plp = true;
  cols.push_back(c);
  write_colmetadata(w, cols);
  write_row(w, cols, {Value(std::string("hello world"))});
  write_done(w, 0xFD, kDoneCount, 1);
  // Every prefix of the stream reads as tokens followed by NeedMore, never Malformed.
  for (std::size_t n = 0; n < w.out.size(); ++n) {
    // `first(n)` gives the first n bytes, from the empty prefix up to one byte short of the whole
    // stream.
    auto r = read_tokens(std::span(w.out).first(n));
    ASSERT_NE(r.last, ReadStatus::Malformed) << n << ": " << r.error;
  }
  auto whole = read_tokens(w.out);
  EXPECT_EQ(whole.last, ReadStatus::Done);
  ASSERT_EQ(whole.rows.size(), 1u);
  EXPECT_EQ(whole.rows[0][0], Value(std::string("hello world")));
}

TEST(TdsTokens, random_input_is_refused_without_crashing) {
  // A fixed seed makes every run test the same inputs.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Every third input starts with 0xD1 or 0xD2 in turn: i = 0 gives 0xD1, i = 3 gives 0xD2, i =
    // 6 gives 0xD1.
    if (!b.empty() && i % 3 == 0) b[0] = static_cast<std::uint8_t>(0xD1 + (i % 2));
    // One column of a random type described first, then the random tokens.
    Writer w;
    // Hand-writes a one-column description whose type byte and eight following bytes are random,
    // about a third of those bytes being 0xFF.
    w.u8(0x81);
    w.le16(1);
    w.le32(0);
    w.le16(0);
    w.u8(static_cast<std::uint8_t>(rng()));
    for (int k = 0; k < 8; ++k) w.u8(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng()));
    w.bytes(b);
    // The result is thrown away: the test passes as long as nothing crashes or reads out of
    // bounds.
    auto r = read_tokens(w.out, 1 + rng() % 7);
    (void)r;
    // The same random bytes also go through the prelogin, login and challenge decoders.
    decode_prelogin(b);
    decode_login7(b);
    ntlm::parse_challenge(b);
  }
}

TEST(TdsTokens, plp_declared_length_must_match_the_chunks) {
  std::vector<ColumnDesc> cols(1);
  cols[0].type.type = kBigVarBinary;
  cols[0].type.max_len = 0xFFFF;
  cols[0].type.plp = true;
  Writer w;
  write_colmetadata(w, cols);
  w.u8(0xD1);
  w.le64(0xFFFFFFFFFFull);  // claims a terabyte
  // A single two-byte chunk follows, and the zero-length chunk after it ends the value, so two
  // bytes arrive where the length claimed far more.
  w.le32(2);
  w.u8(1);
  w.u8(2);
  w.le32(0);
  auto r = read_tokens(w.out);
  EXPECT_EQ(r.last, ReadStatus::Malformed);
}

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool well_formed_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
    // 4. A continuation byte or 0xF8 and above gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point each length may encode. C0 80 decodes to 0, below the two-byte
    // minimum 0x80, so it is rejected as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

TEST(TdsVarchar, text_cells_are_always_well_formed_utf8) {
  Collation utf8;
  // The UTF-8 cases below use this collation, with bit 26 set on top of the locale id.
  utf8.info = 0x0409 | (1u << 26);
  struct Case {
    Bytes in;
    const char* want;
  };
  // Each byte that cannot start or continue a valid sequence becomes one U+FFFD. That gives two
  // for the overlong NUL, three for the surrogate and four for the value past U+10FFFF.
  const Case cases[] = {
      {{'o', 'k', 0xC3, 0xA9}, "ok\xc3\xa9"},
      {{'a', 0xFF, 'b'}, "a\xef\xbf\xbd" "b"},
      {{0xC3}, "\xef\xbf\xbd"},                                // cut short
      {{0xC0, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong NUL
      {{0xED, 0xA0, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_varchar(c.in, utf8), c.want);
  // Every code page, any bytes: the text comes out well-formed.
  std::mt19937 rng(11);
  // Nine locale ids, each decoding fifty random byte strings of 1 to 40 bytes.
  for (std::uint32_t lcid : {0x0409u, 0x0419u, 0x0411u, 0x0804u, 0x0404u, 0x0412u, 0x041Eu, 0x0408u, 0x040Du}) {
    Collation c;
    c.info = lcid;
    for (int round = 0; round < 50; ++round) {
      Bytes b(1 + rng() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      EXPECT_TRUE(well_formed_utf8(decode_varchar(b, c))) << std::hex << lcid;
    }
  }
}

TEST(TdsVarchar, decodes_by_the_collations_code_page) {
  Collation latin;
  latin.info = 0x0409;
  latin.sort_id = 52;
  Bytes cafe = {'c', 'a', 'f', 0xE9};
  // The same API decodes each byte string by the collation's code page, and the UTF-8 collation
  // passes valid UTF-8 through unchanged.
  EXPECT_EQ(decode_varchar(cafe, latin), "caf\xc3\xa9");
  Collation cyr;
  cyr.info = 0x0419;
  Bytes privet = {0xEF, 0xF0, 0xE8};
  EXPECT_EQ(decode_varchar(privet, cyr), "\xd0\xbf\xd1\x80\xd0\xb8");
  Collation u8;
  u8.info = 0x0409 | (1u << 26);
  Bytes utf = {0xC3, 0xA9};
  EXPECT_EQ(decode_varchar(utf, u8), "\xc3\xa9");
}
