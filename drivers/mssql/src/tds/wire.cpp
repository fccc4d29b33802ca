/*
 * Encodes and decodes MS-TDS byte layouts: the 8-byte packet header and the splitting of a message
 * into packets, little- and big-endian writes into a growing buffer, UTF-8 and UTF-16LE
 * conversion, the PRELOGIN option table, the LOGIN7 record with its optional FEDAUTH feature
 * block, and the ALL_HEADERS prefix. Encoders lay out a fixed part first, collect variable data
 * beside it, and patch offsets and lengths once sizes are known. Decoders check every offset
 * against the input and return nullopt on malformed data. A failed Reader read stays failed and
 * yields zero, so decoders test ok() after a group of reads rather than after each one.
 */
#include "tds/wire.hpp"

#include <algorithm>

namespace lumvex::mssql::tds {

// Multi-byte header fields are big-endian and the length counts the header itself; byte 7 is not
// read. For example, bytes 04 01 00 20 give type 4, status 1 and length 32, which is 24 bytes of
// payload.
std::optional<PacketHeader> parse_header(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return std::nullopt;
  PacketHeader h;
  h.type = b[0];
  h.status = b[1];
  h.length = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.spid = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  h.packet_id = b[6];
  // A length below 8 could not cover its own header; rejecting it keeps length - kHeaderSize from
  // going negative.
  if (h.length < kHeaderSize) return std::nullopt;
  return h;
}

Bytes frame_message(std::uint8_t type, std::span<const std::uint8_t> payload, std::uint32_t packet_size,
                    std::uint8_t first_status, std::uint8_t* packet_id) {
  // Sizes are forced into [512, 32767]. With 4096, each packet carries 4088 payload bytes, so a
  // 10000-byte payload becomes packets of 4088, 4088 and 1824 bytes.
  packet_size = std::clamp<std::uint32_t>(packet_size, 512, kMaxPacketSize);
  const std::size_t chunk = packet_size - kHeaderSize;
  Bytes out;
  // The reserve allows one header per full chunk plus one for the remainder.
  out.reserve(payload.size() + (payload.size() / chunk + 1) * kHeaderSize);
  // Ids start at the caller's counter, or at 1 without one, and wrap past 255 through uint8
  // arithmetic. The next id is written back so that a following message continues the sequence.
  std::uint8_t id = packet_id ? *packet_id : 1;
  std::size_t at = 0;
  bool first = true;
  // A do-while loop, so an empty payload still yields one 8-byte packet that carries EOM.
  do {
    std::size_t n = std::min(chunk, payload.size() - at);
    bool last = at + n == payload.size();
    std::uint16_t len = static_cast<std::uint16_t>(n + kHeaderSize);
    out.push_back(type);
    // EOM marks only the last packet and first_status only the first; a single-packet message
    // carries both.
    out.push_back(static_cast<std::uint8_t>((last ? kStatusEom : 0) | (first ? first_status : 0)));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    // SPID bytes go out as zero, as does the final window byte.
    out.push_back(0);
    out.push_back(0);
    out.push_back(id++);
    out.push_back(0);
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    first = false;
  } while (at < payload.size());
  if (packet_id) *packet_id = id;
  return out;
}

// Each of these appends to out; the le forms write the low byte first and the be forms the high
// byte first.
void Writer::le16(std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Writer::le32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::le64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::be16(std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Writer::be32(std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes no length prefix, only the code units.
void Writer::utf16(std::string_view s) {
  auto u = utf8_to_utf16le(s);
  bytes(u);
}
void Writer::b_varchar(std::string_view s) {
  auto u = utf8_to_utf16le(s);
  // The count is in UTF-16 code units, capped at 255, and the bytes are capped at 510 so the count
  // and the data agree. For example, 300 ASCII characters give a count of 255 followed by 510
  // bytes.
  u8(static_cast<std::uint8_t>(std::min<std::size_t>(u.size() / 2, 255)));
  out.insert(out.end(), u.begin(), u.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(u.size(), 510)));
}
void Writer::us_varchar(std::string_view s) {
  auto u = utf8_to_utf16le(s);
  // The same cap scheme as b_varchar, at 65535 units with a 16-bit count.
  std::size_t n = std::min<std::size_t>(u.size() / 2, 65535);
  le16(static_cast<std::uint16_t>(n));
  out.insert(out.end(), u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n * 2));
}
// Overwrites bytes already in out and never grows it, so at + 1 (or at + 3 for patch_le32) must
// already lie inside out.
void Writer::patch_le16(std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Writer::patch_le32(std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes utf8_to_utf16le(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  auto put = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    // The sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
    // 11110xxx 4. A continuation byte or 0xF8 and above gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // An impossible lead byte, or a sequence cut off by the end of the input, emits U+FFFD for
    // that one byte and moves on by one.
    if (n == 0 || i + n > s.size()) {
      ++i;
    } else {
      cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      bool good = true;
      for (std::size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) good = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), values above 0x10FFFF
      // and surrogate code points are rejected. Only the lead byte is consumed, so the bytes after
      // it are retried as new sequences.
      if (!good || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        i += 1;
      } else {
        i += n;
      }
    }
    // Supplementary code points become a surrogate pair. For U+1F600, cp - 0x10000 = 0xF600,
    // giving a high unit of 0xD83D (0xD800 + 0x3D) and a low unit of 0xDE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

namespace {
// Writes 1 to 4 bytes by range; every caller here passes at most 0x10FFFF, which is what the
// 4-byte branch can hold.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
constexpr std::uint32_t kReplacement = 0xFFFD;
}  // namespace

void Utf16Decoder::unit(std::uint16_t u, std::string& out) {
  // high_ holds a pending high surrogate, with 0 meaning none. A following low unit completes the
  // pair: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other unit turns the
  // lone high into U+FFFD and is then handled on its own.
  if (high_) {
    std::uint32_t h = high_;
    high_ = 0;
    if (u >= 0xDC00 && u <= 0xDFFF) return put_utf8(out, 0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00));
    put_utf8(out, kReplacement);
  }
  if (u >= 0xD800 && u <= 0xDBFF) {
    high_ = u;
  } else {
    // A low surrogate with no high before it becomes U+FFFD.
    put_utf8(out, u >= 0xDC00 && u <= 0xDFFF ? kReplacement : u);
  }
}

void Utf16Decoder::feed(std::span<const std::uint8_t> b, std::string& out) {
  std::size_t i = 0;
  // A byte kept from the previous piece is the low half of a unit whose high byte starts this
  // piece.
  if (has_odd_ && !b.empty()) {
    has_odd_ = false;
    unit(static_cast<std::uint16_t>(odd_ | (b[0] << 8)), out);
    i = 1;
  }
  const std::size_t n = b.size();
  while (i + 1 < n) {
    // Runs of ASCII go across in one append.
    if (!high_ && b[i + 1] == 0 && b[i] < 0x80) {
      std::size_t j = i;
      char run[256];
      std::size_t k = 0;
      // The stack buffer limits a run to 256 characters per append; a longer run continues on the
      // next pass of the outer loop.
      while (j + 1 < n && b[j + 1] == 0 && b[j] < 0x80 && k < sizeof run) {
        run[k++] = static_cast<char>(b[j]);
        j += 2;
      }
      out.append(run, k);
      i = j;
      continue;
    }
    unit(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8)), out);
    i += 2;
  }
  // A trailing odd byte waits to become the low byte of the next piece's first unit.
  if (i < n) {
    odd_ = b[i];
    has_odd_ = true;
  }
}

void Utf16Decoder::finish(std::string& out) {
  // Resets the state afterwards, so the decoder can be reused for a new text.
  if (high_ || has_odd_) put_utf8(out, kReplacement);
  high_ = 0;
  has_odd_ = false;
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() / 2);
  Utf16Decoder d;
  d.feed(b, out);
  d.finish(out);
  return out;
}

void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> b) {
  // run marks the start of bytes not yet copied. Valid bytes only advance i and are copied in bulk
  // by flush, either before a replacement or at the end.
  std::size_t i = 0, run = 0;
  const std::size_t n = b.size();
  auto flush = [&](std::size_t to) {
    out.append(reinterpret_cast<const char*>(b.data()) + run, to - run);
  };
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead ranges exclude C0 and C1, which can only start overlong forms, and F5 and above,
    // which exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    bool good = len != 0 && i + len <= n;
    for (std::size_t k = 1; good && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects the overlong 3- and 4-byte forms (E0 80 80), encoded surrogates (ED A0 80) and
    // values past 10FFFF (F4 90 80 80) that pass the lead-byte test.
    if (good && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good) {
      i += len;
      continue;
    }
    // Each bad byte is replaced by itself alone, and scanning resumes at the next byte.
    flush(i);
    put_utf8(out, kReplacement);
    ++i;
    run = i;
  }
  flush(n);
}

// ---- PRELOGIN ----

Bytes encode_prelogin(const Prelogin& p) {
  // Options are collected as token and body first, so the offset table can be computed before any
  // body is written.
  struct Opt {
    std::uint8_t token;
    Bytes data;
  };
  std::vector<Opt> opts;
  {
    Writer w;
    // VERSION: a 4-byte version then a 2-byte sub-build, both big-endian, 6 bytes in all.
    w.be32(p.version);
    w.be16(p.sub_build);
    opts.push_back({0, w.out});
  }
  opts.push_back({1, {static_cast<std::uint8_t>(p.encryption)}});
  {
    // INSTOPT is sent with its terminating NUL.
    Bytes inst(p.instance.begin(), p.instance.end());
    inst.push_back(0);
    opts.push_back({2, inst});
  }
  // The optional options appear only when set.
  if (p.thread_id) {
    Writer w;
    w.le32(*p.thread_id);
    opts.push_back({3, w.out});
  }
  if (p.mars) opts.push_back({4, {*p.mars}});
  if (p.fedauth_required) opts.push_back({6, {*p.fedauth_required}});
  if (p.nonce) opts.push_back({7, *p.nonce});
  Writer w;
  // Each table entry is 5 bytes (token, be16 offset, be16 length), plus 1 for the 0xFF terminator.
  // With three options the first body starts at 16: VERSION occupies 16 to 21, ENCRYPTION 22 and
  // INSTOPT from 23.
  std::size_t offset = opts.size() * 5 + 1;
  for (const auto& o : opts) {
    w.u8(o.token);
    w.be16(static_cast<std::uint16_t>(offset));
    w.be16(static_cast<std::uint16_t>(o.data.size()));
    offset += o.data.size();
  }
  w.u8(0xFF);
  for (const auto& o : opts) w.bytes(o.data);
  return w.out;
}

std::optional<Prelogin> decode_prelogin(std::span<const std::uint8_t> payload) {
  // Absent options keep these defaults; note that ENCRYPTION falls back to Off here, not to the
  // struct's Required.
  Prelogin p;
  p.version = 0;
  p.encryption = Encryption::Off;
  Reader r(payload);
  bool seen_version = false;
  // The guard caps the table at 64 entries; a table with no terminator by then is rejected.
  for (int guard = 0; guard < 64; ++guard) {
    std::uint8_t token = r.u8();
    if (!r.ok()) return std::nullopt;
    if (token == 0xFF) {
      // A table without VERSION is rejected even when it is otherwise well formed.
      if (!seen_version) return std::nullopt;
      return p;
    }
    std::uint16_t off = r.be16();
    std::uint16_t len = r.be16();
    // Offsets count from the payload start, and each body must lie wholly inside the payload.
    if (!r.ok() || static_cast<std::size_t>(off) + len > payload.size()) return std::nullopt;
    auto d = payload.subspan(off, len);
    switch (token) {
      case 0:
        if (len < 6) return std::nullopt;
        p.version = (std::uint32_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
        p.sub_build = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
        seen_version = true;
        break;
      case 1:
        // A value above 3 falls outside Encryption and is rejected.
        if (len < 1 || d[0] > 3) return std::nullopt;
        p.encryption = static_cast<Encryption>(d[0]);
        break;
      case 2: {
        // The instance name runs to the first NUL, or to the end of the body when there is none.
        std::size_t n = 0;
        while (n < d.size() && d[n] != 0) ++n;
        p.instance.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
      case 3:
        // THREADID is little-endian, unlike VERSION.
        if (len >= 4) p.thread_id = d[0] | (d[1] << 8) | (d[2] << 16) | (std::uint32_t(d[3]) << 24);
        break;
      case 4:
        if (len >= 1) p.mars = d[0];
        break;
      case 6:
        if (len >= 1) p.fedauth_required = d[0];
        break;
      case 7:
        // A nonce is kept only at exactly 32 bytes; any other length leaves it unset without
        // failing.
        if (len == 32) p.nonce = Bytes(d.begin(), d.end());
        break;
      default: break;  // TRACEID and unknown options carry nothing we use
    }
  }
  return std::nullopt;
}

// ---- LOGIN7 ----

Login7::~Login7() {
  // The SSPI blob is wiped when the record is destroyed.
  if (!sspi.empty()) secure_zero(sspi.data(), sspi.size());
}

void scramble_password(std::span<std::uint8_t> b) {
  // Swaps the nibbles, then XORs with 0xA5. unscramble_password does the reverse in the opposite
  // order, so 0x41 scrambles to 0xB1 and back.
  for (auto& c : b) c = static_cast<std::uint8_t>(((c << 4) | (c >> 4)) ^ 0xA5);
}
void unscramble_password(std::span<std::uint8_t> b) {
  for (auto& c : b) {
    std::uint8_t x = c ^ 0xA5;
    c = static_cast<std::uint8_t>((x << 4) | (x >> 4));
  }
}

namespace {
// Size of the fixed part; the variable data starts right after it, and every table offset counts
// from the record start.
constexpr std::size_t kLoginFixed = 94;
}

Bytes encode_login7(const Login7& l) {
  Writer w;
  w.le32(0);  // length, patched
  w.le32(l.tds_version);
  w.le32(l.packet_size);
  w.le32(l.client_prog_version);
  w.le32(l.client_pid);
  w.le32(l.connection_id);
  w.u8(l.flags1);
  // The integrated-security flag is forced on whenever an SSPI blob is present, and the extension
  // flag whenever a FEDAUTH token is.
  w.u8(static_cast<std::uint8_t>(l.flags2 | (l.sspi.empty() ? 0 : kFlags2IntegratedSecurity)));
  w.u8(l.type_flags);
  w.u8(static_cast<std::uint8_t>(l.flags3 | (l.fedauth_token ? kFlags3Extension : 0)));
  w.le32(static_cast<std::uint32_t>(l.timezone));
  w.le32(l.lcid);
  // Zero-fills the offset/length table up to byte 94; the patches below fill it in.
  w.out.resize(kLoginFixed, 0);

  Bytes data;
  // The table starts at 36. Each text entry is 4 bytes: a le16 offset, then a le16 count of UTF-16
  // units.
  std::size_t at = 36;
  // Text is capped at 128 units, and its offset is 94 plus the data gathered so far. For example,
  // hostname "db1" gets offset 94 and count 3, so the username starts at 100.
  auto put_text = [&](std::string_view s, bool password) {
    Bytes u = utf8_to_utf16le(s);
    if (password) scramble_password(u);
    std::size_t chars = std::min<std::size_t>(u.size() / 2, 128);
    u.resize(chars * 2);
    w.patch_le16(at, static_cast<std::uint16_t>(kLoginFixed + data.size()));
    w.patch_le16(at + 2, static_cast<std::uint16_t>(chars));
    data.insert(data.end(), u.begin(), u.end());
    secure_zero(u.data(), u.size());
    at += 4;
  };
  put_text(l.hostname, false);
  put_text(l.username, false);
  put_text(l.password.view(), true);
  put_text(l.app_name, false);
  put_text(l.server_name, false);
  // The slot between ServerName and LibraryName is held back, because the feature block's position
  // is only known after all other data.
  std::size_t ext_slot = at;  // ibExtension / cbExtension
  at += 4;
  put_text(l.library_name, false);
  put_text(l.language, false);
  put_text(l.database, false);
  // ClientID sits inline in the table as 6 bytes; shorter ids are zero-padded and extra bytes are
  // dropped.
  for (std::size_t i = 0; i < 6; ++i) w.out[at + i] = i < l.client_id.size() ? l.client_id[i] : 0;
  at += 6;
  // Unlike the text fields, the SSPI length is in bytes, capped at 65535.
  std::size_t sspi_len = std::min<std::size_t>(l.sspi.size(), 65535);
  w.patch_le16(at, static_cast<std::uint16_t>(kLoginFixed + data.size()));
  w.patch_le16(at + 2, static_cast<std::uint16_t>(sspi_len));
  data.insert(data.end(), l.sspi.begin(), l.sspi.begin() + static_cast<std::ptrdiff_t>(sspi_len));
  at += 4;
  // These two entries get an offset only; their lengths stay zero from the resize.
  w.patch_le16(at, static_cast<std::uint16_t>(kLoginFixed + data.size()));  // attach-db file, empty
  at += 4;
  w.patch_le16(at, static_cast<std::uint16_t>(kLoginFixed + data.size()));  // change password, empty
  at += 4;
  // cbSSPILong stays 0.
  if (l.fedauth_token) {
    // The extension slot points at a DWORD holding the offset of the feature block.
    w.patch_le16(ext_slot, static_cast<std::uint16_t>(kLoginFixed + data.size()));
    // The extension length is 4: just the DWORD that holds the feature block's offset.
    w.patch_le16(ext_slot + 2, 4);
    // The feature block starts right after that DWORD.
    std::size_t feat = kLoginFixed + data.size() + 4;
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(feat >> (8 * i)));
    Bytes tok = utf8_to_utf16le(l.fedauth_token->view());
    // The feature length covers the options byte, the 4-byte token length and the token bytes.
    std::uint32_t flen = static_cast<std::uint32_t>(1 + 4 + tok.size());
    data.push_back(kFeatureFedAuth);
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(flen >> (8 * i)));
    // Bits 1 and up hold form 0x01, which decode_login7 requires; bit 0 is the echo flag.
    data.push_back(static_cast<std::uint8_t>((0x01 << 1) | (l.fedauth_echo ? 1 : 0)));
    auto tl = static_cast<std::uint32_t>(tok.size());
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(tl >> (8 * i)));
    data.insert(data.end(), tok.begin(), tok.end());
    secure_zero(tok.data(), tok.size());
    data.push_back(kFeatureTerminator);
  } else {
    // Without a token the slot gets an offset and a zero length, and the extension flag stays
    // clear.
    w.patch_le16(ext_slot, static_cast<std::uint16_t>(kLoginFixed + data.size()));
  }
  w.bytes(data);
  secure_zero(data.data(), data.size());
  // The total length is patched last, once all data has been appended.
  w.patch_le32(0, static_cast<std::uint32_t>(w.out.size()));
  return std::move(w.out);
}

std::optional<Login7> decode_login7(std::span<const std::uint8_t> b) {
  Reader r(b);
  Login7 l;
  std::uint32_t len = r.le32();
  // The declared length must be at least the fixed part and no longer than the input. Trimming b
  // to it makes any offset beyond the record fail the bounds checks.
  if (!r.ok() || len > b.size() || len < kLoginFixed) return std::nullopt;
  b = b.first(len);
  l.tds_version = r.le32();
  l.packet_size = r.le32();
  l.client_prog_version = r.le32();
  l.client_pid = r.le32();
  l.connection_id = r.le32();
  l.flags1 = r.u8();
  l.flags2 = r.u8();
  l.type_flags = r.u8();
  l.flags3 = r.u8();
  l.timezone = static_cast<std::int32_t>(r.le32());
  l.lcid = r.le32();
  // Reads the next table entry in order and checks that its characters (2 bytes each) fit inside
  // the record before converting.
  auto text = [&](bool password, std::string* out) -> bool {
    std::uint16_t off = r.le16();
    std::uint16_t chars = r.le16();
    if (static_cast<std::size_t>(off) + chars * 2u > b.size()) return false;
    Bytes u(b.begin() + off, b.begin() + off + chars * 2);
    if (password) unscramble_password(u);
    *out = utf16le_to_utf8(u);
    secure_zero(u.data(), u.size());
    return true;
  };
  std::string pw;
  if (!text(false, &l.hostname) || !text(false, &l.username) || !text(true, &pw) || !text(false, &l.app_name) ||
      !text(false, &l.server_name))
    return std::nullopt;
  l.password = SecretString(std::move(pw));
  // The extension entry is read by its position, between ServerName and LibraryName, mirroring
  // encode_login7.
  std::uint16_t ext_off = r.le16();
  std::uint16_t ext_len = r.le16();
  if (!text(false, &l.library_name) || !text(false, &l.language) || !text(false, &l.database)) return std::nullopt;
  auto cid = r.take(6);
  l.client_id.assign(cid.begin(), cid.end());
  std::uint16_t sspi_off = r.le16();
  std::uint16_t sspi_len = r.le16();
  if (!r.ok() || static_cast<std::size_t>(sspi_off) + sspi_len > b.size()) return std::nullopt;
  l.sspi.assign(b.begin() + sspi_off, b.begin() + sspi_off + sspi_len);
  // The feature block is parsed only when the extension flag is set and the slot is at least 4
  // bytes long.
  if ((l.flags3 & kFlags3Extension) && ext_len >= 4) {
    if (static_cast<std::size_t>(ext_off) + 4 > b.size()) return std::nullopt;
    Reader er(b.subspan(ext_off, 4));
    std::uint32_t feat = er.le32();
    // The DWORD gives the block's offset from the record start, and it must point inside the
    // record.
    if (feat >= b.size()) return std::nullopt;
    Reader fr(b.subspan(feat));
    // Each feature is an id, a le32 length and that many bytes; unknown ids are skipped by their
    // length, and the guard caps the count at 32.
    for (int guard = 0; guard < 32; ++guard) {
      std::uint8_t id = fr.u8();
      if (!fr.ok()) return std::nullopt;
      if (id == kFeatureTerminator) break;
      std::uint32_t flen = fr.le32();
      auto fd = fr.take(flen);
      if (!fr.ok()) return std::nullopt;
      if (id == kFeatureFedAuth) {
        Reader d(fd);
        std::uint8_t opt = d.u8();
        l.fedauth_echo = (opt & 1) != 0;
        // The token must be in form 0x01, the form encode_login7 writes.
        if ((opt >> 1) != 0x01) return std::nullopt;
        std::uint32_t tl = d.le32();
        auto tok = d.take(tl);
        if (!d.ok()) return std::nullopt;
        l.fedauth_token = SecretString(utf16le_to_utf8(tok));
      }
    }
  }
  // Catches any fixed-field or table read that ran past the input.
  if (!r.ok()) return std::nullopt;
  return l;
}

void write_all_headers(Writer& w, std::uint64_t descriptor) {
  // Total 22 is the 4-byte total plus one 18-byte header: le32 length, le16 type 2 (transaction
  // descriptor), le64 descriptor and le32 outstanding request count.
  w.le32(22);
  w.le32(18);
  w.le16(2);
  w.le64(descriptor);
  w.le32(1);
}

std::optional<std::uint64_t> read_all_headers(Reader& r) {
  std::size_t start = r.pos();
  std::uint32_t total = r.le32();
  // The total includes its own 4 bytes, and the rest must be available. A failure marks r as
  // failed, so the caller's ok() reports it as well.
  if (!r.ok() || total < 4 || total - 4 > r.left()) {
    r.fail();
    return std::nullopt;
  }
  std::optional<std::uint64_t> descriptor;
  while (r.ok() && r.pos() < start + total) {
    std::uint32_t hl = r.le32();
    // Each header length counts its own 6 bytes of length and type, and the header must end within
    // the total.
    if (hl < 6 || r.pos() - 4 + hl > start + total) {
      r.fail();
      return std::nullopt;
    }
    std::uint16_t type = r.le16();
    auto body = r.take(hl - 6);
    // Only a type-2 header with at least 8 body bytes yields a descriptor; when several appear,
    // the last one wins. Once the loop ends, r sits just past ALL_HEADERS.
    if (type == 2 && body.size() >= 8) {
      Reader b(body);
      descriptor = b.le64();
    }
  }
  return descriptor;
}

}  // namespace lumvex::mssql::tds
