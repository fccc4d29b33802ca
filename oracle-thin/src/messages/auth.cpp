/*
 * Builds and parses the two-phase authentication exchange. new_auth_message fills an AuthMessage
 * with identity details and the session time-zone statement. write_auth_request then sends either
 * the phase-one identity pairs, or the phase-two encrypted session key, password and session
 * settings. parse_auth_response reads the server's key/value pairs into AuthSessionData and
 * advances the phase: after phase 0 it calls derive_session_keys, and after phase 1 it calls
 * verify_server_response. Proxy logons skip that key work. The AuthMessage carries all state
 * between steps: phase, verifier type, session data, and the combo, speedy and encoded client
 * keys. Calls must alternate write, parse, write, parse.
 */
#include "lumvex/oracle_thin/messages/auth.hpp"

#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"

namespace lumvex::oracle_thin {
namespace {

// Text counts as valid when utf8_lossy returns it unchanged.
bool valid_utf8(const std::string& s) { return utf8_lossy(as_bytes(s)) == s; }

std::optional<std::string> valid_text(const std::optional<std::string>& v) {
  if (v && valid_utf8(*v)) return v;
  return std::nullopt;
}

// Accepts an optional leading plus, then digits only, filling the whole string and fitting in 32
// bits. "+4096" gives 4096, while "", "+", "12a", "-1" and "5000000000" each give nullopt.
std::optional<std::uint32_t> parse_count(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint32_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

bool is_offset(std::string_view v) {
  auto d = [](char c) { return c >= '0' && c <= '9'; };
  // Accepts exactly a sign, two digits, a colon and two digits, such as "-05:30".
  return v.size() == 6 && (v[0] == '+' || v[0] == '-') && d(v[1]) && d(v[2]) && v[3] == ':' && d(v[4]) && d(v[5]);
}

// Accepts a non-empty run of ASCII letters, digits and _ / + -, such as "Europe/Paris". A quote or
// space fails, so it never reaches the quoted statement built below.
bool is_region(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '/' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Seconds are dropped: -19800 gives "-05:30" and 3600 gives "+01:00".
std::string local_offset_text(std::int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

ThinResult<void> key_value(WriteBuffer& w, std::string_view k, std::string_view v, std::uint32_t flags) {
  return write_key_value(w, k, v, flags);
}

}  // namespace

std::string alter_session_time_zone(const HostFacts& f) {
  std::string zone;
  if (auto v = valid_text(f.ora_sdtz)) {
    // An empty ORA_SDTZ is accepted and yields TIME_ZONE=''. A value that is missing or fails the
    // UTF-8 check falls back to the local offset.
    if (v->empty() || is_offset(*v) || is_region(*v)) {
      zone = *v;
    } else {
      // The value itself is not logged: it failed the check and may be anything.
      lumvex::log::emit(lumvex::log::Level::Warn, "orelink::connection",
                        "ORA_SDTZ is neither an offset nor a region name; using the local offset");
      zone = local_offset_text(f.utc_offset_seconds);
    }
  } else {
    zone = local_offset_text(f.utc_offset_seconds);
  }
  std::string s = "ALTER SESSION SET TIME_ZONE='" + zone + "'";
  // The trailing NUL becomes part of the string, so its size counts that byte.
  s.push_back('\0');
  return s;
}

AuthMessage new_auth_message(std::string user, SecretString password, const HostFacts& f, RandomSource random) {
  AuthMessage m;
  m.user = std::move(user);
  m.password = std::move(password);
  m.terminal = valid_text(f.term).value_or("unknown");
  if (!f.executable_path) {
    m.program_name = "orelink";
  } else {
    const auto& p = *f.executable_path;
    // Keeps only the last path segment: "/usr/bin/app" gives "app", and a path with no slash is
    // kept whole.
    const auto slash = p.find_last_of('/');
    m.program_name = utf8_lossy(as_bytes(slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1)));
  }
  m.machine = f.host_name.value_or("localhost");
  // USER is tried first, then USERNAME, and each must pass the UTF-8 check.
  if (auto u = valid_text(f.user)) m.os_user = *u;
  else if (auto u2 = valid_text(f.username)) m.os_user = *u2;
  else m.os_user = "unknown";
  m.process_id = std::to_string(f.pid);
  m.alter_session = alter_session_time_zone(f);
  m.random = random ? std::move(random) : system_random_source();
  return m;
}

ThinResult<void> write_key_value(WriteBuffer& w, std::string_view key, std::string_view value, std::uint32_t flags) {
  // Layout: ub4 key length, key bytes, ub4 value length, value bytes, ub4 flags. An empty value
  // writes its zero length and no value bytes.
  if (auto r = w.write_ub4(std::uint32_t(key.size())); !r) return r;
  if (auto r = w.write_bytes_with_length(as_bytes(key)); !r) return r;
  if (auto r = w.write_ub4(std::uint32_t(value.size())); !r) return r;
  if (!value.empty())
    if (auto r = w.write_bytes_with_length(as_bytes(value)); !r) return r;
  return w.write_ub4(flags);
}

ThinResult<std::string> read_string_with_length(ReadBuffer& r) {
  auto n = r.read_ub4();
  if (!n) return std::unexpected(n.error());
  // A zero count means an empty string, and nothing more is read. Any other count is followed by a
  // one-byte length and that many bytes.
  if (*n == 0) return std::string();
  auto len = r.read_u8();
  if (!len) return std::unexpected(len.error());
  auto b = r.read_bytes(*len);
  if (!b) return std::unexpected(b.error());
  return utf8_lossy(*b);
}

ThinResult<Bytes> write_auth_request(const AuthMessage& m, const ProtocolCapabilities& caps, bool large_sdu) {
  // Phase 0 sends the identity pairs and phase 1 sends the keys; phase 2 or later has nothing left
  // to send.
  if (m.phase >= 2) return std::unexpected(ThinError::protocol("Authentication already complete"));
  const bool one = m.phase == 0;
  const bool is12c = m.verifier_type == kVerifier12c;
  // Built in full before anything can fail, so a failure leaves no half-written secrets around.
  std::string sesskey, speedy, password;
  if (!one && !m.proxy_auth) {
    if (!m.encoded_client_key) return std::unexpected(ThinError::protocol("Client session key not generated"));
    sesskey = hex_upper(*m.encoded_client_key);
    // The hex is cut to 64 characters (32 bytes) for the 12c verifier, or to 96 otherwise. A
    // 48-byte client key encrypts with padding to 64 bytes, which gives 128 hex characters and
    // then 96.
    sesskey.resize(std::min<std::size_t>(sesskey.size(), is12c ? 64 : 96));
    if (is12c) {
      auto s = compute_speedy_key(m);
      if (!s) return std::unexpected(s.error());
      speedy = s->value_or("");
    }
    auto p = encrypt_auth_password(m);
    if (!p) return std::unexpected(p.error());
    password = std::move(*p);
  }
  WriteBuffer w = start_packet(one ? 512 : 1024);
  (void)w.write_u16_be(0);
  (void)w.write_u8(3);
  (void)w.write_u8(one ? 118 : 115);
  (void)w.write_u8(one ? m.sequence : 2);
  // This extra byte is written only when the TTC field version is 18 or more.
  if (caps.ttc_field_version >= 18) (void)w.write_u8(0);
  (void)w.write_u8(m.user.empty() ? 0 : 1);
  (void)w.write_ub4(std::uint32_t(m.user.size()));
  (void)w.write_ub4(one ? m.auth_mode : (m.auth_mode | 0x100));
  (void)w.write_u8(1);
  // Must match the key_value calls below. Phase one sends 5; proxy sends 1 plus the 4 session
  // pairs; the 12c verifier sends 3 plus 4; the others send 2 plus 4.
  const std::uint32_t pairs = one ? 5 : m.proxy_auth ? 5 : is12c ? 7 : 6;
  (void)w.write_ub4(pairs);
  (void)w.write_u8(1);
  (void)w.write_u8(1);
  if (!m.user.empty()) (void)w.write_bytes_with_length(as_bytes(m.user));
  if (one) {
    (void)key_value(w, "AUTH_TERMINAL", m.terminal, 0);
    (void)key_value(w, "AUTH_PROGRAM_NM", m.program_name, 0);
    (void)key_value(w, "AUTH_MACHINE", m.machine, 0);
    (void)key_value(w, "AUTH_PID", m.process_id, 0);
    (void)key_value(w, "AUTH_SID", m.os_user, 0);
  } else {
    if (m.proxy_auth) {
      (void)key_value(w, "AUTH_PROXY_INJECT", "1", 0);
    } else {
      (void)key_value(w, "AUTH_SESSKEY", sesskey, 1);
      if (is12c) (void)key_value(w, "AUTH_PBKDF2_SPEEDY_KEY", speedy, 0);
      (void)key_value(w, "AUTH_PASSWORD", password, 0);
    }
    (void)key_value(w, "SESSION_CLIENT_CHARSET", "873", 0);
    (void)key_value(w, "SESSION_CLIENT_DRIVER_NAME", kAuthDriverName, 0);
    (void)key_value(w, "SESSION_CLIENT_VERSION", "54530048", 0);
    (void)key_value(w, "AUTH_ALTER_SESSION", m.alter_session, 1);
  }
  // The local hex copies are wiped before returning; the packet still holds its own copy of them.
  for (std::string* s : {&sesskey, &speedy, &password}) lumvex::secure_zero(s->data(), s->size());
  return finish_packet(std::move(w), PacketType::Data, large_sdu);
}

ThinResult<void> parse_auth_response(AuthMessage& m, const SharedBytes& payload) {
  ReadBuffer r(payload);
  // The first two bytes are skipped and not checked. A following type byte of 4 ends the exchange
  // as a failure.
  if (auto s = r.skip_bytes(2); !s) return std::unexpected(s.error());
  auto type = r.read_u8();
  if (!type) return std::unexpected(type.error());
  if (*type == 4) return std::unexpected(ThinError::authentication_failed("Server returned error"));
  auto count = r.read_ub2();
  if (!count) return std::unexpected(count.error());
  std::map<std::string, std::string> values;
  std::uint32_t candidate = 0;
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto k = read_string_with_length(r);
    if (!k) return std::unexpected(k.error());
    auto v = read_string_with_length(r);
    if (!v) return std::unexpected(v.error());
    // AUTH_VFR_DATA carries a ub4 flag read as the verifier type; every other pair has its flag
    // skipped. A repeated key keeps the last value.
    if (*k == "AUTH_VFR_DATA") {
      auto f = r.read_ub4();
      if (!f) return std::unexpected(f.error());
      candidate = *f;
    } else if (auto s = r.skip_ub(); !s) {
      return std::unexpected(s.error());
    }
    values[std::move(*k)] = std::move(*v);
  }
  AuthSessionData d;
  auto take = [&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  d.server_session_key = take("AUTH_SESSKEY");
  d.verifier_data = take("AUTH_VFR_DATA");
  d.combo_key_salt = take("AUTH_PBKDF2_CSK_SALT");
  d.server_response = take("AUTH_SVR_RESPONSE");
  // A count that fails parse_count stays nullopt, so it is later reported as missing rather than
  // out of range.
  if (auto c = take("AUTH_PBKDF2_VGEN_COUNT")) d.verifier_generation_count = parse_count(*c);
  if (auto c = take("AUTH_PBKDF2_SDER_COUNT")) d.combo_key_derivation_count = parse_count(*c);
  // The session data is replaced in full on every response, so phase 1 keeps only the keys sent in
  // the second reply.
  m.session = std::move(d);
  // A zero flag, or no AUTH_VFR_DATA pair at all, keeps the verifier type from before.
  if (candidate != 0) m.verifier_type = candidate;
  if (m.phase == 0) {
    m.phase = 1;
    if (!m.proxy_auth) return derive_session_keys(m);
  } else if (m.phase == 1) {
    m.phase = 2;
    if (!m.proxy_auth) return verify_server_response(m);
  }
  return {};
}

// ---- key steps ----

namespace {

ThinResult<Bytes> decode_field(const std::optional<std::string>& v, const char* missing, const char* label) {
  // A missing field is an authentication failure, while malformed hex is a protocol error.
  if (!v) return std::unexpected(ThinError::authentication_failed(fmt::format("Missing {}", missing)));
  auto b = hex_decode(*v);
  if (!b) return std::unexpected(ThinError::protocol(fmt::format("Invalid {} hex: {}", label, b.error())));
  return std::move(*b);
}

SecretBytes random_bytes(const AuthMessage& m, std::size_t n) {
  Bytes b(n);
  m.random(b);
  return SecretBytes(std::move(b));
}

// 16 random bytes followed by the value.
SecretBytes prefixed(const AuthMessage& m, ByteView value) {
  Bytes b(16 + value.size());
  m.random(std::span<std::uint8_t>(b.data(), 16));
  std::copy(value.begin(), value.end(), b.begin() + 16);
  return SecretBytes(std::move(b));
}

}  // namespace

namespace {

ThinResult<void> check_count(const std::optional<std::uint32_t>& count, const char* key, std::uint32_t min,
                             std::uint32_t max) {
  // An absent count passes, leaving the caller to check presence; the range is inclusive at both
  // ends.
  if (!count || (*count >= min && *count <= max)) return {};
  return std::unexpected(ThinError::authentication_failed(
      fmt::format("Refused {} {}: the logon accepts {} to {}", key, *count, min, max)));
}

}  // namespace

ThinResult<void> derive_session_keys(AuthMessage& m) {
  auto vfr = decode_field(m.session.verifier_data, "AUTH_VFR_DATA", "AUTH_VFR_DATA");
  if (!vfr) return std::unexpected(vfr.error());
  auto sk = decode_field(m.session.server_session_key, "AUTH_SESSKEY", "AUTH_SESSKEY");
  if (!sk) return std::unexpected(sk.error());
  const ByteView pw = as_bytes(m.password.view());
  // Both 11g variants use the same path. The server key is decrypted with padding off, so the
  // client's random key matches it in length; a 48-byte server key needs at least 40 bytes for the
  // combo step.
  if (m.verifier_type == kVerifier11g || m.verifier_type == kVerifier11gAlt) {
    auto key = derive_password_key_11g(pw, *vfr);
    if (!key) return std::unexpected(key.error());
    auto server = aes_cbc_decrypt_192(key->view(), *sk);
    if (!server) return std::unexpected(server.error());
    SecretBytes client = random_bytes(m, server->size());
    auto enc = aes_cbc_encrypt_192(key->view(), client.view());
    if (!enc) return std::unexpected(enc.error());
    m.encoded_client_key = std::move(*enc);
    auto combo = derive_combo_key_11g(server->view(), client.view());
    if (!combo) return std::unexpected(combo.error());
    m.combo_key = std::move(*combo);
    return {};
  }
  if (m.verifier_type == kVerifier12c) {
    // Both counts are checked before any key work, so a refused count costs nothing.
    const Pbkdf2Limits& l = m.limits;
    if (auto r = check_count(m.session.verifier_generation_count, "AUTH_PBKDF2_VGEN_COUNT", l.min_verifier_count,
                             l.max_count);
        !r)
      return r;
    if (auto r = check_count(m.session.combo_key_derivation_count, "AUTH_PBKDF2_SDER_COUNT", l.min_combo_count,
                             l.max_count);
        !r)
      return r;
    if (!m.session.verifier_generation_count)
      return std::unexpected(ThinError::authentication_failed("Missing AUTH_PBKDF2_VGEN_COUNT"));
    // The speedy key is 64 bytes, and the AES-256 password key is the first 32 bytes of its
    // SHA-512 with vfr.
    auto speedy = derive_speedy_pbkdf2(pw, *vfr, *m.session.verifier_generation_count);
    if (!speedy) return std::unexpected(speedy.error());
    auto key = password_key_from_speedy(*speedy, *vfr);
    if (!key) return std::unexpected(key.error());
    // It is stored because compute_speedy_key encrypts it in phase two.
    m.speedy_key = std::move(*speedy);
    auto server = aes_cbc_decrypt_256(key->view(), *sk);
    if (!server) return std::unexpected(server.error());
    SecretBytes client = random_bytes(m, server->size());
    auto enc = aes_cbc_encrypt_256(key->view(), client.view());
    if (!enc) return std::unexpected(enc.error());
    m.encoded_client_key = std::move(*enc);
    auto salt = decode_field(m.session.combo_key_salt, "AUTH_PBKDF2_CSK_SALT", "CSK_SALT");
    if (!salt) return std::unexpected(salt.error());
    if (!m.session.combo_key_derivation_count)
      return std::unexpected(ThinError::authentication_failed("Missing AUTH_PBKDF2_SDER_COUNT"));
    auto combo = derive_combo_key_12c(server->view(), client.view(), *salt, *m.session.combo_key_derivation_count);
    if (!combo) return std::unexpected(combo.error());
    m.combo_key = std::move(*combo);
    return {};
  }
  return std::unexpected(ThinError::unsupported_verifier_type(m.verifier_type));
}

ThinResult<std::optional<std::string>> compute_speedy_key(const AuthMessage& m) {
  // Returns an empty optional, not an error, for other verifiers.
  if (m.verifier_type != kVerifier12c) return std::optional<std::string>();
  if (!m.combo_key) return std::unexpected(ThinError::protocol("Combo key not generated"));
  if (!m.speedy_key) return std::unexpected(ThinError::protocol("Speedy key not generated"));
  SecretBytes p = prefixed(m, m.speedy_key->view());
  auto c = aes_cbc_encrypt_256(m.combo_key->view(), p.view());
  if (!c) return std::unexpected(c.error());
  // 16 random bytes plus the 64-byte speedy key make 80 bytes, which encrypt with padding to 96.
  // Only the first 80 are sent, as 160 hex characters.
  return std::optional<std::string>(hex_upper(ByteView(*c).first(80)));
}

ThinResult<std::string> encrypt_auth_password(const AuthMessage& m) {
  if (!m.combo_key) return std::unexpected(ThinError::protocol("Combo key not generated"));
  const ByteView pw = as_bytes(m.password.view());
  SecretBytes p = prefixed(m, pw);
  // An 8-byte password becomes 24 bytes with its prefix, 32 after padding, and 64 hex characters
  // in the packet.
  auto c = m.verifier_type == kVerifier12c ? aes_cbc_encrypt_256(m.combo_key->view(), p.view())
                                           : aes_cbc_encrypt_192(m.combo_key->view(), p.view());
  if (!c) return std::unexpected(c.error());
  return hex_upper(*c);
}

ThinResult<void> verify_server_response(const AuthMessage& m) {
  // A reply without the proof is refused: only the holder of the combo key can make one.
  if (!m.session.server_response) return std::unexpected(ThinError::authentication_failed("Invalid server response"));
  if (!m.combo_key) return std::unexpected(ThinError::protocol("Combo key not available"));
  auto ct = hex_decode(*m.session.server_response);
  if (!ct) return std::unexpected(ThinError::protocol(fmt::format("Invalid server response hex: {}", ct.error())));
  // The cipher choice follows the verifier type, as in encrypt_auth_password.
  auto pt = m.verifier_type == kVerifier12c ? aes_cbc_decrypt_256(m.combo_key->view(), *ct)
                                            : aes_cbc_decrypt_192(m.combo_key->view(), *ct);
  if (!pt) return std::unexpected(pt.error());
  static constexpr char kMarker[] = "SERVER_TO_CLIENT";
  // The plaintext needs at least 32 bytes, with bytes 16 to 31 equal to the 16 marker characters;
  // the NUL of kMarker is not compared.
  if (pt->size() < 32 || !std::equal(kMarker, kMarker + 16, pt->data() + 16))
    return std::unexpected(ThinError::authentication_failed("Invalid server response"));
  return {};
}

}  // namespace lumvex::oracle_thin
