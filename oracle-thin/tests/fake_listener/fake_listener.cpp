#include "fake_listener/fake_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

namespace fake_oracle {
namespace {

// ---- the server side's own crypto, on OpenSSL directly ----

Bytes from_hex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes hash(const EVP_MD* md, const Bytes& in) {
  Bytes out(64);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Bytes pbkdf2(const Bytes& pw, const Bytes& salt, int iter, int len) {
  Bytes out(static_cast<std::size_t>(len));
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), int(pw.size()), salt.data(), int(salt.size()), iter,
                    EVP_sha512(), len, out.data());
  return out;
}

Bytes aes(bool enc, const Bytes& key, const Bytes& in, bool pad) {
  const EVP_CIPHER* c = key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::uint8_t iv[16] = {};
  EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  Bytes out(in.size() + 32);
  int a = 0, b = 0;
  EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), int(in.size()));
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) != 1) return {};
  out.resize(std::size_t(a + b));
  return out;
}

Bytes rnd(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

// The count the fake itself runs for an announced one: 0 (no key, all zeros) above a million.
int run_count(const std::string& announced) {
  const unsigned long long n = std::strtoull(announced.c_str(), nullptr, 10);
  return n > 1000000 ? 0 : int(n);
}

// ---- socket helpers ----

struct Conn {
  int fd;
  Seen& seen;
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 5000) <= 0) return false;
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      seen.received.insert(seen.received.end(), p, p + r);
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  // One packet: header plus body.
  bool read_packet(bool four_byte, unsigned& type, Bytes& body) {
    std::uint8_t h[8];
    if (!read_exact(h, 8)) return false;
    const std::uint32_t len = four_byte ? (std::uint32_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3])
                                        : std::uint32_t(h[0] << 8 | h[1]);
    type = h[4];
    body.assign(len > 8 ? len - 8 : 0, 0);
    return body.empty() || read_exact(body.data(), body.size());
  }
  bool send(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += std::size_t(w);
    }
    return true;
  }
  // One answer's messages as DATA packets of at most `packet_size` bytes (0: one packet),
  // each with its own data flags; false once the client stops reading.
  bool send_answer(const Bytes& messages, std::uint32_t packet_size, std::chrono::microseconds gap = {}) {
    const std::size_t room = packet_size > 10 ? packet_size - 10 : messages.size() + 1;
    std::size_t off = 0;
    do {
      const std::size_t n = std::min(room, messages.size() - off);
      Bytes body{0, 0};
      body.insert(body.end(), messages.begin() + std::ptrdiff_t(off), messages.begin() + std::ptrdiff_t(off + n));
      if (!send(packet(6, body, true))) return false;
      off += n;
      if (gap.count() > 0 && off < messages.size()) std::this_thread::sleep_for(gap);
    } while (off < messages.size());
    return true;
  }
};

Bytes accept_body(const Script& s) {
  Out o;
  o.be16(s.version).be16(s.oob ? 0x0401 : 0x0001);
  // SDU, TDU, byte order, accept data length and offset: our client skips them, others read them.
  o.be16(std::min<std::uint32_t>(s.sdu, 65535)).be16(65535).be16(0x0100).be16(0).be16(0);
  o.u8(s.nsi_flags).u8(0);
  for (int i = 0; i < 8; ++i) o.u8(0);
  o.be32(s.sdu);
  if (s.version >= 318) {
    o.be32(65535).u8(0);  // full TDU, then one byte
    o.be32(0);
  }
  return o.b;
}

Bytes data(const Out& o) {
  Out d;
  d.be16(0).raw(o.b);
  return packet(6, d.b, true);
}

// An error message (type 4) in the common body layout: the fields before the error number
// are zero, then the number, the row count and the text.
Bytes error_message(std::uint32_t code, std::string_view text) {
  Out o;
  o.u8(4).ub(0);
  for (int i = 0; i < 5; ++i) o.ub(0);
  o.ub(0).ub(0);  // cursor id, a signed number
  for (int i = 0; i < 6; ++i) o.u8(0);
  o.ub(0).ub(0).u8(0).ub(0).ub(0).ub(0).u8(0).u8(0).ub(0).ub(0);
  o.ub(0).ub(0).ub(0).ub(0);  // the four empty lists
  o.ub(code).ub(0).ub(0).ub(0);
  if (code) o.u8(unsigned(text.size())).raw(text);
  return data(o);
}

// Up to `n` of the statement's rows, taken from its front; `more` tells whether some remain.
void send_rows(Out& o, Canned& canned, const std::vector<FakeColumn>& cols, std::uint64_t n, bool& more) {
  const std::size_t take = std::size_t(std::min<std::uint64_t>(n, canned.rows.size()));
  if (take) row_header(o);
  for (std::size_t i = 0; i < take; ++i) row_data(o, cols, canned.rows[i], {}, canned.chunk_size);
  canned.rows.erase(canned.rows.begin(), canned.rows.begin() + std::ptrdiff_t(take));
  more = !canned.rows.empty();
}

Bytes logon_denied() { return error_message(1017, "ORA-01017: invalid username/password; logon denied\n"); }

}  // namespace

FakeListener::FakeListener(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 8);
  socklen_t l = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeListener::~FakeListener() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : sessions_) t.join();
  ::close(listen_fd_);
}

std::vector<Seen> FakeListener::seen(std::size_t sessions) const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::seconds(5), [&] { return seen_.size() >= sessions; });
  return seen_;
}

void FakeListener::serve() {
  while (!stop_) {
    pollfd pf{listen_fd_, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> g(mu_);
      open_fds_.push_back(fd);
    }
    sessions_.emplace_back([this, fd] {
      session(fd);
      std::lock_guard<std::mutex> g(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

void FakeListener::session(int fd) {
  Seen seen;
  Conn c{fd, seen};
  const Script& s = script_;
  auto finish = [&](std::string why) {
    seen.failure = std::move(why);
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(std::move(seen));
    }
    cv_.notify_all();
  };
  try {
    unsigned type = 0;
    Bytes body;
    // CONNECT, with the descriptor in a DATA packet when it is long.
    auto read_connect = [&]() -> bool {
      if (!c.read_packet(false, type, body) || type != 1 || body.size() < 66) return false;
      ++seen.connect_packets;
      In in{body};
      in.p = 16;
      const unsigned len = in.be16();
      const unsigned off = in.be16();
      if (off != 74) return false;
      if (len > 230) {
        if (body.size() != 66) return false;  // the CONNECT must stop at offset 74
        Bytes d;
        if (!c.read_packet(false, type, d) || type != 6 || d.size() != len + 2) return false;
        seen.descriptor.assign(d.begin() + 2, d.end());
        seen.descriptor_in_data_packet = true;
      } else {
        seen.descriptor.assign(body.begin() + 66, body.end());
        if (seen.descriptor.size() != len) return false;
      }
      return true;
    };
    for (int i = 0; i <= s.resends; ++i) {
      if (!read_connect()) return finish("connect");
      if (i < s.resends) c.send(packet(11, {}, false));
    }
    if (s.answer == Answer::Refuse) {
      Out o;
      o.u8(0).u8(0).raw("(DESCRIPTION=(ERR=12514))");
      c.send(packet(4, o.b, false));
      return finish("refused");
    }
    if (s.answer == Answer::Redirect) {
      Out o;
      o.raw("(ADDRESS=(HOST=elsewhere))");
      c.send(packet(5, o.b, false));
      return finish("redirected");
    }
    c.send(packet(2, accept_body(s), false));
    if (s.nsi_flags & 0x10) return finish("nne");
    const bool four = s.version >= 315;
    if (s.version >= 318 && s.oob) {
      std::uint8_t bang = 0;
      Bytes marker;
      if (!c.read_exact(&bang, 1) || bang != '!' || !c.read_packet(true, type, marker) || type != 12 ||
          marker != Bytes({1, 0, 2}))
        return finish("break check");
      seen.break_check = true;
      // The reset is answered with a reset; the client reads it before PROTOCOL.
      c.send(packet(12, Bytes{1, 0, 2}, true));
    }
    // PROTOCOL
    if (!c.read_packet(four, type, body) || type != 6 || body.size() < 3 || body[2] != 1)
      return finish("protocol: type " + std::to_string(type) + " " + to_hex(Bytes(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 24))));
    {
      Out o;
      o.u8(1).u8(6).u8(0).raw("Fake Listener 23ai").u8(0);
      o.u8(0x69).u8(0x03).u8(1).u8(0).u8(0).be16(0);
      Bytes caps(53, 0);
      caps[7] = s.caps_field_version;
      o.u8(53).raw(caps).u8(11).raw(Bytes(11, 0));
      c.send(data(o));
    }
    const unsigned field_version = std::min<unsigned>(24, s.caps_field_version);
    // DATA_TYPES
    if (!c.read_packet(four, type, body) || type != 6 || body.size() < 20 || body[2] != 2) return finish("data types");
    seen.data_types_field_version = body[2 + 1 + 4 + 1 + 1 + 7];
    seen.data_types_ok = body.size() == 2636 - 8 && body[3] == 0x69 && body[4] == 0x03 && body[8] == 53 &&
                         seen.data_types_field_version == field_version;
    c.send(data(Out{}.u8(2).u8(0).u8(0)));

    auto read_call = [&](unsigned code, std::map<std::string, std::string>& pairs, std::map<std::string, std::uint64_t>& flags) -> bool {
      if (!c.read_packet(four, type, body) || type != 6) return false;
      In in{body};
      in.p = 2;
      if (in.u8() != 3 || in.u8() != code) return false;
      in.u8();  // sequence
      if (field_version >= 18) in.u8();
      const bool has_user = in.u8() == 1;
      const auto user_len = in.ub();
      in.ub();  // mode
      in.u8();
      const auto count = in.ub();
      in.u8();
      in.u8();
      if (has_user) seen.user = in.counted();
      if (seen.user.size() != user_len) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        std::string k, v;
        std::uint64_t f;
        in.pair(k, v, f);
        pairs[k] = v;
        flags[k] = f;
        if (code == 115) seen.phase_two_keys.push_back(k);
      }
      return in.p == body.size();
    };
    std::map<std::string, std::string> p1, p2;
    std::map<std::string, std::uint64_t> f1, f2;
    if (!read_call(118, p1, f1)) return finish("phase one");
    const Bytes first_call = body;
    if (p1.size() != 5 || !p1.count("AUTH_TERMINAL") || !p1.count("AUTH_SID")) return finish("phase one pairs");

    // Unquoted user names are matched upper-cased, as the server does.
    auto acct = s.accounts.find(seen.user);
    if (acct == s.accounts.end()) {
      std::string up = seen.user;
      for (auto& ch : up) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      acct = s.accounts.find(up);
    }
    // An unknown user still gets a full phase one, as a real server does.
    const Account a = acct != s.accounts.end() ? acct->second
                                               : Account{to_hex(rnd(12)), 18453, "00112233445566778899AABBCCDDEEFF"};
    const bool is12c = a.verifier == 18453;
    const Bytes salt = from_hex(a.salt_hex);
    const Bytes pw = str(a.password);
    Bytes pkey, speedy;
    if (is12c) {
      speedy = pbkdf2(pw, cat(salt, str("AUTH_PBKDF2_SPEEDY_KEY")), run_count(a.vgen_count), 64);
      pkey = hash(EVP_sha512(), cat(speedy, salt));
      pkey.resize(32);
    } else {
      pkey = hash(EVP_sha1(), cat(pw, salt));
      pkey.resize(24, 0);
    }
    const Bytes server_part = rnd(is12c ? 32 : 48);
    const Bytes csk_salt = rnd(16);
    {
      Out o;
      o.u8(8);
      const int n = is12c ? 5 : 2;
      o.ub(unsigned(n));
      o.pair("AUTH_SESSKEY", to_hex(aes(true, pkey, server_part, false)));
      o.pair("AUTH_VFR_DATA", a.salt_hex, a.verifier);
      if (is12c) {
        o.pair("AUTH_PBKDF2_CSK_SALT", to_hex(csk_salt));
        o.pair("AUTH_PBKDF2_VGEN_COUNT", a.vgen_count);
        o.pair("AUTH_PBKDF2_SDER_COUNT", a.sder_count);
      }
      o.u8(9).ub(0).ub(0);  // call status
      c.send(data(o));
    }
    if (!read_call(115, p2, f2))
      return finish("phase two: type " + std::to_string(type) + " " + to_hex(Bytes(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 40))) + " size " + std::to_string(body.size()) + " first " + to_hex(first_call));
    if (p2.count("AUTH_PROXY_INJECT")) {
      seen.logged_on = true;
      Out o;
      o.u8(8).ub(1).pair("AUTH_SESSION_ID", "1");
      o.u8(9).ub(0).ub(0);
      c.send(data(o));
    } else {
      const Bytes enc_client = from_hex(p2["AUTH_SESSKEY"]);
      const Bytes client_part = aes(false, pkey, enc_client, false);
      if (client_part.size() < (is12c ? 32u : 48u) || f2["AUTH_SESSKEY"] != 1) return finish("client key");
      Bytes combo;
      if (is12c) {
        const std::string t = to_hex(Bytes(client_part.begin(), client_part.begin() + 32)) +
                              to_hex(Bytes(server_part.begin(), server_part.begin() + 32));
        combo = pbkdf2(str(t), csk_salt, run_count(a.sder_count), 32);
      } else {
        Bytes x(24);
        for (int i = 0; i < 24; ++i) x[std::size_t(i)] = server_part[std::size_t(16 + i)] ^ client_part[std::size_t(16 + i)];
        combo = hash(EVP_md5(), Bytes(x.begin(), x.begin() + 16));
        Bytes h2 = hash(EVP_md5(), Bytes(x.begin() + 16, x.end()));
        combo.insert(combo.end(), h2.begin(), h2.begin() + 8);
      }
      const Bytes pw_plain = aes(false, combo, from_hex(p2["AUTH_PASSWORD"]), true);
      if (pw_plain.size() >= 16) seen.password_read.assign(pw_plain.begin() + 16, pw_plain.end());
      seen.password_ok = pw_plain.size() >= 16 && Bytes(pw_plain.begin() + 16, pw_plain.end()) == pw;
      seen.speedy_ok = !is12c;
      if (is12c) {
        const Bytes sp = aes(false, combo, from_hex(p2["AUTH_PBKDF2_SPEEDY_KEY"]), false);
        seen.speedy_ok = sp.size() == 80 && Bytes(sp.begin() + 16, sp.end()) == speedy;
      }
      if (!seen.password_ok || !seen.speedy_ok) {
        c.send(logon_denied());
        return finish("ORA-01017");
      }
      if (a.logon_error) {
        c.send(error_message(a.logon_error, a.logon_error_text));
        return finish("ORA-" + std::to_string(a.logon_error));
      }
      Bytes proof = aes(true, combo, cat(rnd(16), str("SERVER_TO_CLIENT")), true);
      if (s.proof == Proof::Tampered) proof[20] ^= 0x01;
      Out o;
      o.u8(8);
      o.ub(s.proof == Proof::Omitted ? 1 : 2);
      o.pair("AUTH_SESSION_ID", "42");
      if (s.proof != Proof::Omitted) o.pair("AUTH_SVR_RESPONSE", to_hex(proof));
      o.u8(9).ub(0).ub(0);
      c.send(data(o));
      seen.logged_on = true;
    }
    // Statements, until LOGOFF.
    const std::uint32_t answer_packet = s.answers_in_sdu_packets ? s.sdu : 0;
    auto answer = [&](const Out& o) { return c.send_answer(o.b, answer_packet); };
    std::map<std::uint16_t, std::string> cursor_sql;  // the open cursors
    std::map<std::uint16_t, std::uint64_t> cursor_binds;  // their statements' bind counts
    std::map<std::string, Canned> unfetched;  // executed without a fetch
    std::map<std::string, std::vector<std::optional<std::string>>> last_binds;
    bool first_statement = true;
    for (;;) {
      if (!c.read_packet(four, type, body)) return finish(first_statement ? "closed after logon" : "closed");
      if (type != 6 || body.size() < 4)
        return finish("after logon: type " + std::to_string(type) + " size " + std::to_string(body.size()));
      In in{body};
      in.p = 2;
      bool answered = false;
      unsigned close_sequence = 0;
      std::vector<std::uint64_t> closed_before;
      while (!answered && in.p < body.size()) {
        const unsigned mt = body[in.p];
        if (mt == 17) {  // piggybacked calls ahead of the main one
          in.u8();
          const unsigned fn = in.u8();
          const unsigned sequence = in.u8();
          if (field_version >= 18) in.ub();
          if (fn == 120) {
            // The outside client sends this after it read LOB values: a list of numbers in the
            // close call's shape, with nothing for the fake to do.
            in.u8();
            for (std::uint64_t n = in.ub(); n > 0; --n) in.ub();
            continue;
          }
          if (fn != 105) return finish("piggyback function " + std::to_string(fn));
          close_sequence = sequence;
          seen.piggyback_sequences.push_back(close_sequence);
          in.u8();
          for (std::uint64_t n = in.ub(); n > 0; --n) {
            const auto id = in.ub();
            seen.closed_cursors.push_back(id);
            closed_before.push_back(id);
            if (!cursor_sql.erase(std::uint16_t(id)))
              return finish("closed cursor " + std::to_string(id) + " is not open");
          }
          continue;
        }
        if (mt != 3 || in.p + 1 >= body.size()) return finish("message type " + std::to_string(mt));
        const unsigned fn = body[in.p + 1];
        if (first_statement) seen.next_function = std::uint8_t(fn);
        first_statement = false;
        if (fn == 9) {
          c.send(error_message(0, ""));
          seen.logged_off = true;
          return finish("");
        }
        if (fn == 14 || fn == 15) {  // commit, rollback
          Out o;
          error_info(o, 0, 0, 0);
          answer(o);
          answered = true;
          break;
        }
        if (fn == 5) {  // fetch: the rows the execute did not carry, as many as asked for
          in.u8();
          in.u8();
          in.u8();
          if (field_version >= 18) in.ub();
          const auto cursor = in.ub();
          const auto want = in.ub();
          seen.fetches.push_back(cursor);
          Out o;
          auto open = cursor_sql.find(std::uint16_t(cursor));
          const std::string fsql = open == cursor_sql.end() ? std::string() : open->second;
          bool more = false;
          if (auto u = unfetched.find(fsql); u != unfetched.end()) {
            send_rows(o, u->second, u->second.define_columns.empty() ? u->second.columns : u->second.define_columns,
                      want ? want : u->second.rows.size(), more);
            if (!more) unfetched.erase(u);
          }
          error_info(o, more ? 0 : 1403, std::uint16_t(cursor), 0);
          answer(o);
          answered = true;
          break;
        }
        if (fn != 94 && fn != 78 && fn != 4) {
          std::string printable;
          for (auto ch : body) printable += (ch >= 32 && ch < 127) ? char(ch) : '.';
          return finish("function " + std::to_string(fn) + " is not served: " + printable);
        }
        SeenExecute e = read_execute(in, field_version);
        if ((fn == 78 || fn == 4) && in.p < body.size() && body[in.p] == 7) {
          // A re-execute carries new bind values as one row without descriptions, as many as
          // the cursor's statement had.
          in.u8();
          const auto known = cursor_binds.find(std::uint16_t(e.cursor_id));
          if (known != cursor_binds.end()) e.values = read_bind_row(in, known->second);
        }
        e.close_sequence = close_sequence;
        e.closed_before = closed_before;
        std::string sql = e.sql;
        if (fn != 94 || (sql.empty() && e.cursor_id)) {
          auto open = cursor_sql.find(std::uint16_t(e.cursor_id));
          if (open == cursor_sql.end()) {
            Out o;
            error_info(o, 1001, 0, 0, "ORA-01001: invalid cursor");
            answer(o);
            answered = true;
            break;
          }
          sql = open->second;
        }
        if (!e.sql.empty() || sql.size()) e.sql = sql;
        {
          pollfd pf{fd, POLLIN, 0};
          if (poll(&pf, 1, 0) > 0) seen.overlap = true;
        }
        seen.executes.push_back(e);
        Canned canned;
        std::optional<Canned> resolved;
        // A define or re-execute carries no bind values: the cursor keeps the last ones.
        if (!e.values.empty()) last_binds[sql] = e.values;
        if (s.resolve) resolved = s.resolve(sql, e.values.empty() ? last_binds[sql] : e.values);
        if (resolved) {
          canned = std::move(*resolved);
        } else if (auto it = s.statements.find(sql); it != s.statements.end()) {
          canned = it->second;
        } else if (sql == "SELECT DBTIMEZONE FROM DUAL") {
          canned.columns = {{1, "DBTIMEZONE", 0, 0, 24, 6, 1}};
          canned.rows = {{FakeCell::text("+00:00")}};
        } else {
          canned.error = 942;
          canned.error_text = "ORA-00942: table or view does not exist";
        }
        if (canned.fault == Fault::Drop) return finish("dropped");
        if (canned.fault == Fault::Stall) {
          Bytes rest;
          unsigned t2 = 0;
          while (c.read_packet(four, t2, rest)) {
          }
          return finish("stalled");
        }
        if (canned.fault == Fault::Breaks) {
          for (int i = 0; i < 40; ++i) c.send(packet(12, Bytes{1, 0, 1}, true));
          Bytes rest;
          unsigned t2 = 0;
          while (c.read_packet(four, t2, rest)) {
          }
          return finish("breaks");
        }
        if (canned.fault == Fault::BreakAndDrop) {
          c.send(packet(12, Bytes{1, 0, 1}, true));
          unsigned t2 = 0;
          Bytes reset;
          if (c.read_packet(four, t2, reset) && t2 == 12) c.send(packet(12, Bytes{1, 0, 2}, true));
          return finish("broken");
        }
        Out o;
        // A call on an open cursor reuses it; a full execute without one opens a new cursor
        // in the lowest free slot, as the server does, until the session's limit.
        std::uint16_t cursor = std::uint16_t(e.cursor_id);
        if (!canned.error && (cursor == 0 || !cursor_sql.count(cursor))) {
          if (cursor_sql.size() >= s.max_open_cursors) {
            error_info(o, 1000, 0, 0, "ORA-01000: maximum open cursors exceeded");
            answer(o);
            answered = true;
            break;
          }
          cursor = 1;
          while (cursor_sql.count(cursor)) ++cursor;
          cursor_sql[cursor] = sql;
          seen.most_open_cursors = std::max(seen.most_open_cursors, cursor_sql.size());
        }
        if (fn == 94 && !canned.error) cursor_binds[cursor] = e.bind_count;
        if (canned.stream) {
          for (bool more = true; more;) {
            Out piece;
            more = canned.stream(piece, cursor);
            if (!piece.b.empty() && !c.send_answer(piece.b, answer_packet, canned.packet_gap)) return finish("streamed");
          }
          answered = true;
          break;
        }
        if (canned.error) {
          error_info(o, canned.error, 0, 0, canned.error_text);
        } else {
          if (canned.columns.empty()) {
            error_info(o, 0, cursor, canned.row_count);
          } else {
            const bool define = (e.options & 0x10) != 0;
            const auto& cols = define && !canned.define_columns.empty() ? canned.define_columns : canned.columns;
            bool lobs = false;  // their values come as locators, which the fake does not make
            for (const auto& col : canned.columns) lobs |= col.type == 112 || col.type == 113 || col.type == 114;
            const bool fetch =
                define ? (e.options & 0x40) != 0 : !lobs && (fn == 78 || (e.options & 0x40) != 0);
            if (!define && fn == 94) describe(o, canned.columns, field_version);
            bool more = false;
            if (fetch) {
              send_rows(o, canned, cols, e.prefetch && !canned.ignore_prefetch ? e.prefetch : canned.rows.size(), more);
              if (more) unfetched[sql] = canned;
            } else {
              unfetched[sql] = canned;
            }
            error_info(o, fetch && !more ? 1403 : 0, cursor, 0);
          }
        }
        c.send_answer(o.b, answer_packet, canned.packet_gap);
        answered = true;
      }
    }
  } catch (const std::exception& e) {
    return finish(e.what());
  }
}

}  // namespace fake_oracle
