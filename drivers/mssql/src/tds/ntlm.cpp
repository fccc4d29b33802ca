/*
 * Builds and checks the three NTLMv2 messages of a Windows login, along with the hashes they need.
 * authenticate_message parses the server's CHALLENGE through parse_challenge and rebuilds its AV
 * pairs with the MIC flag and target name. It derives the NTOWFv2 key from password, user and
 * domain, then signs the NEGOTIATE, CHALLENGE and AUTHENTICATE bytes together into the MIC.
 * verify_authenticate and make_challenge run the same steps from the server's side. Randomness and
 * time arrive through Entropy, so a given input always yields the same bytes.
 */
#include "tds/ntlm.hpp"

#include <chrono>
#include <cstring>

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

namespace lumvex::mssql::ntlm {

namespace {

// Every message starts with these eight bytes; parse_challenge and verify_authenticate reject
// input that does not.
constexpr std::uint8_t kSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t kUnicode = 0x1, kRequestTarget = 0x4, kNtlm = 0x200, kAlwaysSign = 0x8000,
                        kExtendedSecurity = 0x80000, kTargetInfo = 0x800000, kVersion = 0x2000000,
                        k128 = 0x20000000, kKeyExch = 0x40000000, k56 = 0x80000000;
// kKeyExch is not offered here, but authenticate_message still accepts it when the server sets it.
constexpr std::uint32_t kNegotiateFlags =
    kUnicode | kRequestTarget | kNtlm | kAlwaysSign | kExtendedSecurity | kTargetInfo | kVersion | k128 | k56;

using Key = std::array<std::uint8_t, 16>;

// HMAC-MD5 of a followed by b, joined in a scratch buffer that is wiped afterwards; with b empty
// it is plain HMAC-MD5 of a.
Key hmac2(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Key out{};
  unsigned len = 0;
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  secure_zero(data.data(), data.size());
  return out;
}

}  // namespace

// RC4 applied in place, so the same call both seals and unseals: authenticate_message seals the
// exported session key with it, and verify_authenticate unseals it.
void rc4(std::span<const std::uint8_t> key, std::span<std::uint8_t> data) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 255;
    std::swap(s[i], s[j]);
  }
  for (std::size_t k = 0, i = 0, j = 0; k < data.size(); ++k) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 255];
  }
  secure_zero(s, sizeof s);
}

std::array<std::uint8_t, 16> hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return hmac2(key, data, {});
}

namespace {

// These write into a buffer that is already sized and never grow it, so at+1 (or at+3) must
// already exist.
void le16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// These are little-endian readers and the caller must check the bounds; for example, bytes 02 00
// 00 00 read as 2.
std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// A (length, max length, offset) field; nullopt when it points outside the message.
std::optional<std::span<const std::uint8_t>> field(std::span<const std::uint8_t> m, std::size_t at) {
  // The layout at `at` is a two-byte length, a two-byte max length that is ignored, then a
  // four-byte offset. Example: length 6 at offset 50 in a 60-byte message gives bytes 50..55,
  // while offset 58 fails because 6 > 60 − 58.
  if (at + 8 > m.size()) return std::nullopt;
  std::uint16_t len = rd16(m, at);
  std::uint32_t off = rd32(m, at + 4);
  // Comparing by subtraction after checking off ≤ size means off + len is never computed, so it
  // cannot overflow.
  if (off > m.size() || len > m.size() - off) return std::nullopt;
  return m.subspan(off, len);
}

Bytes utf16(std::string_view s) { return tds::utf8_to_utf16le(s); }

// The user name in UTF-16, upper-cased one code unit at a time as Windows does it: every
// letter with a one-to-one upper case changes (é to É, д to Д) and the length stays, so ß
// stays ß where full case mapping would make it SS and give a key the server never computes.
Bytes upper_utf16(std::string_view s) {
  // Steps over the UTF-16LE code units two bytes at a time; a trailing odd byte is left alone.
  Bytes u = utf16(s);
  for (std::size_t i = 0; i + 1 < u.size(); i += 2) {
    const UChar32 c = u[i] | (UChar32(u[i + 1]) << 8);
    // Surrogate halves are skipped, so characters outside the Basic Multilingual Plane keep their
    // case.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const UChar32 up = u_toupper(c);
    // A unit whose upper case is itself, or would need two units, stays unchanged, so the byte
    // length never changes.
    if (up == c || up > 0xFFFF) continue;
    u[i] = static_cast<std::uint8_t>(up);
    u[i + 1] = static_cast<std::uint8_t>(up >> 8);
  }
  return u;
}

}  // namespace

// ---- MD4 (RFC 1320) ----
std::array<std::uint8_t, 16> md4(std::span<const std::uint8_t> data) {
  // Padding is a 0x80 byte, then zeros up to 56 mod 64, then the bit length as eight little-endian
  // bytes. A 3-byte input becomes one 64-byte block; a 56-byte input reaches 57, pads to 120 and
  // ends at 128, which is two blocks.
  std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
  Bytes m(data.begin(), data.end());
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  auto rotl = [](std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); };
  // Each block runs three rounds of sixteen steps on the state, then adds the saved copy back in.
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = rd32(m, off + 4 * i);
    std::uint32_t aa = a, bb = b, cc = c, dd = d;
    auto f = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto h = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return x1 ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
      // Each step the words shift places (a←d, d←c, c←b) and only b takes the new value; the shift
      // amounts repeat in fours.
      std::uint32_t t = a + f(b, c, d) + x[i];
      a = d, d = c, c = b, b = rotl(t, r1[i % 4]);
    }
    static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = a + g(b, c, d) + x[o2[i]] + 0x5a827999;
      a = d, d = c, c = b, b = rotl(t, r2[i % 4]);
    }
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = a + h(b, c, d) + x[o3[i]] + 0x6ed9eba1;
      a = d, d = c, c = b, b = rotl(t, r3[i % 4]);
    }
    a += aa, b += bb, c += cc, d += dd;
    secure_zero(x, sizeof x);
  }
  secure_zero(m.data(), m.size());
  std::array<std::uint8_t, 16> out{};
  std::uint32_t v[4] = {a, b, c, d};
  // The digest is a, b, c, d, each written little-endian.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(v[i] >> (8 * k));
  return out;
}

// MD4 of the password encoded as UTF-16LE; the encoded copy is wiped before returning.
std::array<std::uint8_t, 16> nt_hash(std::string_view password) {
  Bytes u = utf16(password);
  auto h = md4(u);
  secure_zero(u.data(), u.size());
  return h;
}

// HMAC-MD5 keyed by the NT hash over the upper-cased user followed by the domain exactly as given,
// not upper-cased.
std::array<std::uint8_t, 16> ntowf_v2(std::string_view password, std::string_view user, std::string_view domain) {
  auto h = nt_hash(password);
  Bytes id = upper_utf16(user);
  const Bytes dom = utf16(domain);
  id.insert(id.end(), dom.begin(), dom.end());
  auto k = hmac_md5(h, id);
  secure_zero(h.data(), h.size());
  return k;
}

// authenticate_message later needs these exact 40 bytes again, because the MIC covers them.
Bytes negotiate_message() {
  Bytes m(40, 0);
  std::memcpy(m.data(), kSig, 8);
  le32(m, 8, 1);
  le32(m, 12, kNegotiateFlags);
  le32(m, 20, 40);  // empty domain at the end
  le32(m, 28, 40);  // empty workstation
  m[32] = 10;       // version 10.0, build 0, NTLM revision 15
  m[39] = 15;
  return m;
}

std::optional<Challenge> parse_challenge(std::span<const std::uint8_t> m) {
  // A type-2 message needs at least 48 bytes to reach the end of the target-info descriptor at
  // offset 40.
  if (m.size() < 48 || std::memcmp(m.data(), kSig, 8) != 0 || rd32(m, 8) != 2) return std::nullopt;
  Challenge c;
  c.flags = rd32(m, 20);
  std::copy(m.begin() + 24, m.begin() + 32, c.server_challenge.begin());
  // Target info that points outside the message makes the whole challenge malformed.
  if (auto ti = field(m, 40)) {
    c.target_info.assign(ti->begin(), ti->end());
  } else {
    return std::nullopt;
  }
  // Walk the AV pairs: they must end with MsvAvEOL inside the field.
  std::size_t at = 0;
  // Empty target info counts as terminated; otherwise an id-0 pair must appear before the bytes
  // run out.
  bool eol = c.target_info.empty();
  while (at + 4 <= c.target_info.size()) {
    std::uint16_t id = rd16(c.target_info, at), len = rd16(c.target_info, at + 2);
    // Rejecting a pair that overruns the field lets authenticate_message walk target_info later
    // without any bounds checks.
    if (at + 4 + len > c.target_info.size()) return std::nullopt;
    if (id == 0) {
      eol = true;
      // Bytes after the terminator are dropped as well, so the caller can append its own pairs
      // directly.
      c.target_info.resize(at);  // without the terminator
      break;
    }
    // An 8-byte pair with id 7 is read little-endian, taking bytes from the highest down.
    if (id == 7 && len == 8) {
      std::uint64_t t = 0;
      for (int i = 7; i >= 0; --i) t = (t << 8) | c.target_info[at + 4 + i];
      c.timestamp = t;
    }
    at += 4 + len;
  }
  if (!eol) return std::nullopt;
  return c;
}

// filetime is the wall clock in 100-nanosecond units (microseconds × 10) plus a fixed offset.
Entropy fresh_entropy() {
  Entropy e;
  RAND_bytes(e.client_challenge.data(), 8);
  RAND_bytes(e.exported_session_key.data(), 16);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  e.filetime = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10) +
               116444736000000000ull;
  return e;
}

namespace {
// Each pair is a two-byte id, then a two-byte length, then the value, all little-endian.
void av(Bytes& b, std::uint16_t id, std::span<const std::uint8_t> v) {
  b.push_back(static_cast<std::uint8_t>(id));
  b.push_back(static_cast<std::uint8_t>(id >> 8));
  b.push_back(static_cast<std::uint8_t>(v.size()));
  b.push_back(static_cast<std::uint8_t>(v.size() >> 8));
  b.insert(b.end(), v.begin(), v.end());
}
}  // namespace

// Fails only when parse_challenge rejects the challenge. The output is the 88-byte fixed part,
// then six payload fields, then the MIC written at 72 last.
std::expected<Bytes, std::string> authenticate_message(std::span<const std::uint8_t> negotiate,
                                                       std::span<const std::uint8_t> challenge_msg,
                                                       const Credentials& cr, std::string_view spn,
                                                       const Entropy& e) {
  auto ch = parse_challenge(challenge_msg);
  if (!ch) return std::unexpected(std::string("malformed NTLM challenge"));
  // When the server sends no timestamp pair, the blob uses the caller's filetime and the LMv2
  // response is computed rather than zeroed.
  std::uint64_t ts = ch->timestamp.value_or(e.filetime);

  // The server's pairs, then the MIC flag and the target name.
  Bytes ti;
  std::size_t at = 0;
  while (at + 4 <= ch->target_info.size()) {
    std::uint16_t id = rd16(ch->target_info, at), len = rd16(ch->target_info, at + 2);
    // The server's own pairs 6 and 9 are dropped, so the client's MIC flag and target name replace
    // them instead of appearing twice.
    if (id != 6 && id != 9) ti.insert(ti.end(), ch->target_info.begin() + at, ch->target_info.begin() + at + 4 + len);
    at += 4 + len;
  }
  const std::uint8_t mic_flag[4] = {2, 0, 0, 0};
  av(ti, 6, mic_flag);
  Bytes spn16 = utf16(spn);
  av(ti, 9, spn16);
  av(ti, 0, {});

  // The blob holds two version bytes, six zeros, the timestamp, the client challenge, four zeros,
  // the pairs, then four zeros. Its pairs therefore start 28 bytes in.
  Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) temp.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  temp.insert(temp.end(), e.client_challenge.begin(), e.client_challenge.end());
  temp.insert(temp.end(), 4, 0);
  temp.insert(temp.end(), ti.begin(), ti.end());
  temp.insert(temp.end(), 4, 0);

  auto key = ntowf_v2(cr.password.view(), cr.user, cr.domain);
  // The NTProofStr is the HMAC over the server challenge followed by the blob. The NT response is
  // this proof followed by the blob.
  auto proof = hmac2(key, ch->server_challenge, temp);
  Bytes nt(proof.begin(), proof.end());
  nt.insert(nt.end(), temp.begin(), temp.end());
  Bytes lm(24, 0);  // with a MsvAvTimestamp the LMv2 response is zero
  // Without a timestamp, LMv2 is the 16-byte HMAC over both challenges followed by the 8-byte
  // client challenge, 24 bytes in all.
  if (!ch->timestamp) {
    Bytes cc(e.client_challenge.begin(), e.client_challenge.end());
    auto l = hmac2(key, ch->server_challenge, cc);
    std::copy(l.begin(), l.end(), lm.begin());
    std::copy(cc.begin(), cc.end(), lm.begin() + 16);
  }
  auto base = hmac_md5(key, proof);
  // Keeps the bits that were both offered and returned by the server, plus kKeyExch if set;
  // Unicode is always forced on.
  std::uint32_t flags = (ch->flags & (kNegotiateFlags | kKeyExch)) | kUnicode;
  Key exported = base;
  Bytes enc_key;
  // With key exchange, the random key becomes the exported key and is sent RC4-sealed under the
  // base key. Without it, the base key is exported and the key field stays empty.
  if (flags & kKeyExch) {
    exported = e.exported_session_key;
    enc_key.assign(exported.begin(), exported.end());
    rc4(base, enc_key);
  }

  Bytes dom = utf16(cr.domain), usr = utf16(cr.user), ws = utf16(cr.workstation);
  // The zeroed header leaves the MIC slot at 72..87 zero while the MIC is being hashed.
  Bytes m(88, 0);
  std::memcpy(m.data(), kSig, 8);
  le32(m, 8, 3);
  // Each offset is the message size at the time of the call, so payloads follow in call order. For
  // example, lm sits at 88, nt at 112, and the domain at 112 plus the length of nt.
  auto put = [&](std::size_t slot, const Bytes& v) {
    le16(m, slot, static_cast<std::uint16_t>(v.size()));
    le16(m, slot + 2, static_cast<std::uint16_t>(v.size()));
    le32(m, slot + 4, static_cast<std::uint32_t>(m.size()));
    m.insert(m.end(), v.begin(), v.end());
  };
  put(12, lm);
  put(20, nt);
  put(28, dom);
  put(36, usr);
  put(44, ws);
  put(52, enc_key);
  le32(m, 60, flags);
  m[64] = 10;
  m[71] = 15;
  // The MIC must be hashed before it is copied in, because the message is hashed with its slot
  // still zero.
  Bytes all(negotiate.begin(), negotiate.end());
  all.insert(all.end(), challenge_msg.begin(), challenge_msg.end());
  all.insert(all.end(), m.begin(), m.end());
  auto mic = hmac_md5(exported, all);
  std::copy(mic.begin(), mic.end(), m.begin() + 72);
  secure_zero(key.data(), key.size());
  secure_zero(base.data(), base.size());
  secure_zero(exported.data(), exported.size());
  secure_zero(all.data(), all.size());
  return m;
}

std::expected<Verified, std::string> verify_authenticate(std::span<const std::uint8_t> negotiate,
                                                         std::span<const std::uint8_t> challenge_msg,
                                                         std::span<const std::uint8_t> a, std::string_view password) {
  // The message must reach the key-field descriptor at 52; the MIC at 72 is only checked when the
  // message reaches 88 bytes.
  if (a.size() < 64 || std::memcmp(a.data(), kSig, 8) != 0 || rd32(a, 8) != 3)
    return std::unexpected(std::string("not an AUTHENTICATE message"));
  auto ch = parse_challenge(challenge_msg);
  auto nt = field(a, 20), dom = field(a, 28), usr = field(a, 36), ws = field(a, 44), ek = field(a, 52);
  if (!ch || !nt || !dom || !usr || !ws || !ek) return std::unexpected(std::string("bad fields"));
  // Some clients declare only the 16-byte proof and append the blob right after it.
  if (nt->size() == 16) {
    // This is the end of the declared proof. When more bytes follow it, the NT response is taken
    // to run from the proof to the end of the message.
    std::size_t end = static_cast<std::size_t>(nt->data() - a.data()) + 16;
    if (end < a.size()) nt = a.subspan(end - 16);
  }
  // 48 is the 16-byte proof, the 28 fixed blob bytes and one 4-byte pair header.
  if (nt->size() < 48) return std::unexpected(std::string("bad fields"));
  Verified v;
  v.user = tds::utf16le_to_utf8(*usr);
  v.domain = tds::utf16le_to_utf8(*dom);
  v.workstation = tds::utf16le_to_utf8(*ws);
  // The key is rebuilt from the names inside the message, so a wrong user or domain shows up as a
  // wrong proof.
  auto key = ntowf_v2(password, v.user, v.domain);
  auto temp = nt->subspan(16);
  auto proof = hmac2(key, ch->server_challenge, temp);
  if (!std::equal(proof.begin(), proof.end(), nt->begin())) return std::unexpected(std::string("wrong proof"));
  // The MIC is present when the client's pairs carry MsvAvFlags bit 2.
  bool has_mic = false;
  // The pairs begin 28 bytes into the blob, after its fixed part.
  for (std::size_t at = 28; at + 4 <= temp.size();) {
    std::uint16_t id = rd16(temp, at), len = rd16(temp, at + 2);
    if (id == 0) break;
    if (id == 6 && len == 4 && (rd32(temp, at + 4) & 2)) has_mic = true;
    at += 4 + len;
  }
  if (has_mic && a.size() >= 88) {
    auto base = hmac_md5(key, proof);
    Key exported = base;
    // The key field is unsealed under the base key only when the flags at 60 request key exchange
    // and the field holds 16 bytes.
    if ((rd32(a, 60) & kKeyExch) && ek->size() == 16) {
      Bytes k(ek->begin(), ek->end());
      rc4(base, k);
      std::copy(k.begin(), k.end(), exported.begin());
    }
    Bytes all(negotiate.begin(), negotiate.end());
    all.insert(all.end(), challenge_msg.begin(), challenge_msg.end());
    Bytes copy(a.begin(), a.end());
    // Zeroes the MIC slot in a copy, matching the way authenticate_message hashed it.
    std::fill(copy.begin() + 72, copy.begin() + 88, 0);
    all.insert(all.end(), copy.begin(), copy.end());
    auto mic = hmac_md5(exported, all);
    v.mic_ok = std::equal(mic.begin(), mic.end(), a.begin() + 72);
    if (!v.mic_ok) return std::unexpected(std::string("wrong MIC"));
  }
  return v;
}

// Builds a 56-byte header, then the target name at 56, then pairs holding two names, the timestamp
// and the terminator.
Bytes make_challenge(const std::array<std::uint8_t, 8>& server_challenge, std::string_view domain,
                     std::uint64_t filetime) {
  Bytes target = utf16(domain);
  Bytes ti;
  av(ti, 2, target);
  Bytes comp = utf16("FAKESQL");
  av(ti, 1, comp);
  std::uint8_t ts[8];
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(filetime >> (8 * i));
  av(ti, 7, ts);
  av(ti, 0, {});
  Bytes m(56, 0);
  std::memcpy(m.data(), kSig, 8);
  le32(m, 8, 2);
  le16(m, 12, static_cast<std::uint16_t>(target.size()));
  le16(m, 14, static_cast<std::uint16_t>(target.size()));
  le32(m, 16, 56);
  // Because kKeyExch is offered here, authenticate_message takes the key-exchange path when
  // answering this message.
  le32(m, 20, kNegotiateFlags | kKeyExch | 0x10000 /* target type domain */);
  std::copy(server_challenge.begin(), server_challenge.end(), m.begin() + 24);
  le16(m, 40, static_cast<std::uint16_t>(ti.size()));
  le16(m, 42, static_cast<std::uint16_t>(ti.size()));
  le32(m, 44, static_cast<std::uint32_t>(56 + target.size()));
  m[48] = 10;
  m[55] = 15;
  m.insert(m.end(), target.begin(), target.end());
  m.insert(m.end(), ti.begin(), ti.end());
  return m;
}

}  // namespace lumvex::mssql::ntlm
