/*
 * Plays the server side of TDS over loopback TCP for tests, driven by a FakeScript and recording
 * what each client sends. An acceptor thread polls the listening socket and starts one thread per
 * accepted socket; that thread runs a Conn over a snapshot of the script. The Conn walks PRELOGIN,
 * an optional TLS handshake carried in PRELOGIN packets, LOGIN7 with SQL, NTLM or token checks,
 * then a loop of batches, RPCs and ATTENTIONs. The script, the encoded-reply cache, the
 * per-connection records, the replay bytes, the open sockets and the worker threads all sit in
 * Impl behind one mutex. stop() has to join the acceptor before it shuts the sockets and joins the
 * workers.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tds/ntlm.hpp"
#include "tds/tls.hpp"
#include "tds/token_reader.hpp"
#include "tds/wire.hpp"

namespace lumvex::mssql::fake {

using namespace tds;

// Shared by the acceptor, every connection thread and the public methods; `m` guards everything
// here except `stopping`, `listen_fd` and `owner`.
struct FakeServer::Impl {
  FakeServer* owner = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex m;
  std::shared_ptr<const FakeScript> script;
  // Encoded answers of plain replies, made once: large result sets cost nothing per request.
  std::map<std::string, std::shared_ptr<const Bytes>> encoded;
  // One entry per accepted connection, in acceptance order; a connection writes only to the index
  // new_record gave it.
  std::vector<Recorded> records;
  // Type descriptions and values of the last RPC's bound parameters, as sent.
  std::vector<std::pair<Bytes, Bytes>> replay;
  // Sockets of live connections, so drop_all can shut them down; serve removes its own before
  // closing it.
  std::set<int> fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Each connection takes this pointer once at its start, so set_script changes only what later
  // connections answer.
  std::shared_ptr<const FakeScript> script_copy() const {
    std::lock_guard g(m);
    return script;
  }
  std::size_t new_record() {
    std::lock_guard g(m);
    records.emplace_back();
    return records.size() - 1;
  }
  // `f` runs with `m` held, so it must not call anything that locks `m` again (std::mutex is not
  // recursive).
  void record(std::size_t i, const std::function<void(Recorded&)>& f) {
    std::lock_guard g(m);
    f(records[i]);
  }
  void serve(int fd);
};

namespace {

// One per accepted socket, living on that socket's thread; `script_ptr` keeps the snapshot alive
// for the `script` reference even if set_script replaces Impl's pointer.
struct Conn {
  int fd;
  FakeServer::Impl& srv;
  std::size_t rec;
  std::shared_ptr<const FakeScript> script_ptr;
  const FakeScript& script;
  std::unique_ptr<TlsPipe> tls;
  bool raw_tls = false;
  // Plaintext received but not yet consumed starts at `head`; bytes before it are already parsed.
  Bytes in;
  std::size_t head = 0;

  std::size_t avail() const { return in.size() - head; }

  // False at end of stream; with `block` false, true without data when none is waiting.
  bool recv_some(bool block, bool* got = nullptr) {
    std::uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
    if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (got) *got = false;
      return true;
    }
    if (n <= 0) return false;
    if (got) *got = true;
    // The buffer restarts only when fully consumed; otherwise new bytes are appended, so a partly
    // read packet stays contiguous.
    if (head == in.size()) {
      in.clear();
      head = 0;
    }
    if (raw_tls) {
      tls->feed(std::span(buf, static_cast<std::size_t>(n)));
      if (!tls->read(in)) return false;
    } else {
      in.insert(in.end(), buf, buf + n);
    }
    return true;
  }

  // Under TLS the whole span is encrypted first and the ciphertext is sent instead. send may write
  // partially, hence the loop. MSG_NOSIGNAL turns a closed peer into a failed send rather than
  // SIGPIPE.
  bool write_all(std::span<const std::uint8_t> b) {
    Bytes enc;
    if (raw_tls) {
      if (!tls->write(b)) return false;
      enc = tls->take_output();
      b = enc;
    }
    std::size_t at = 0;
    while (at < b.size()) {
      ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  struct Packet {
    PacketHeader h;
    Bytes payload;
  };
  // Blocks until a whole header, then the whole packet, is buffered. The header's length counts
  // the header itself: a length of 20 gives a 12-byte payload after an 8-byte header.
  std::optional<Packet> read_packet() {
    while (avail() < kHeaderSize)
      if (!recv_some(true)) return std::nullopt;
    auto h = parse_header(std::span(in).subspan(head, kHeaderSize));
    if (!h) return std::nullopt;
    while (avail() < h->length)
      if (!recv_some(true)) return std::nullopt;
    Packet p{*h, Bytes(in.begin() + static_cast<std::ptrdiff_t>(head + kHeaderSize),
                       in.begin() + static_cast<std::ptrdiff_t>(head + h->length))};
    head += h->length;
    return p;
  }

  struct Message {
    std::uint8_t type = 0;
    std::uint8_t first_status = 0;
    Bytes payload;
  };
  // Joins packet payloads until one carries EOM. The type and status come from the first packet.
  // Past 64 MiB (64 << 20 bytes) it gives up, which ends the connection.
  std::optional<Message> read_message() {
    Message msg;
    bool first = true;
    for (;;) {
      auto p = read_packet();
      if (!p) return std::nullopt;
      if (first) {
        msg.type = p->h.type;
        msg.first_status = p->h.status;
        first = false;
      }
      msg.payload.insert(msg.payload.end(), p->payload.begin(), p->payload.end());
      if (msg.payload.size() > (64u << 20)) return std::nullopt;
      if (p->h.status & kStatusEom) return msg;
    }
  }

  bool send_message(std::uint8_t type, std::span<const std::uint8_t> payload) {
    return write_all(frame_message(type, payload, script.packet_size));
  }
  // One hand-built reply packet: type, EOM or 0, big-endian length, SPID 0, packet id 1, window 0.
  // With a 4000-byte payload the length is 4008, written as 0x0F 0xA8. The streaming paths use it
  // to spread one response over packets they send as they go.
  bool send_packet(std::span<const std::uint8_t> payload, bool eom) {
    Bytes p;
    std::uint16_t len = static_cast<std::uint16_t>(payload.size() + kHeaderSize);
    p = {kReply, static_cast<std::uint8_t>(eom ? kStatusEom : 0), static_cast<std::uint8_t>(len >> 8),
         static_cast<std::uint8_t>(len), 0, 0, 1, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return write_all(p);
  }

  // Discards input until the peer closes or the socket fails; the fault paths use it to hold the
  // connection open.
  void wait_for_close() {
    while (recv_some(true)) {
    }
  }

  // Up to 64 rounds. Each round feeds the TLS pipe either one PRELOGIN packet's payload or one
  // bare TLS record, runs a handshake step and sends any output. Output goes inside PRELOGIN
  // messages, except the flight produced on completion under TLS 1.3, which is sent bare.
  bool tls_handshake() {
    auto t = TlsPipe::server(*script.cert_pem, *script.key_pem, script.allow_tls13);
    if (!t) return false;
    tls = std::move(*t);
    for (int rounds = 0; rounds < 64; ++rounds) {
      while (avail() < 1)
        if (!recv_some(true)) return false;
      // A first byte in 0x14..0x17 is a TLS record content type; anything else is read as a TDS
      // packet.
      if (in[head] >= 0x14 && in[head] <= 0x17) {
        // Some clients send their last handshake records bare, outside PRELOGIN packets.
        while (avail() < 5)
          if (!recv_some(true)) return false;
        // A TLS record header is 5 bytes with a big-endian length in bytes 3–4: 16 03 03 00 28
        // makes a 45-byte record.
        std::size_t n = 5 + ((in[head + 3] << 8) | in[head + 4]);
        while (avail() < n)
          if (!recv_some(true)) return false;
        if (std::getenv("LUMVEX_FAKE_TRACE"))
          std::fprintf(stderr, "bare record %02x %02x %02x len %zu\n", in[head], in[head + 1], in[head + 2], n);
        tls->feed(std::span(in).subspan(head, n));
        head += n;
      } else {
        auto p = read_packet();
        if (!p || p->h.type != kPrelogin) return false;
        tls->feed(p->payload);
      }
      auto step = tls->handshake();
      Bytes out = tls->take_output();
      bool bare = step == TlsPipe::Step::Done && tls->is_tls13();
      if (std::getenv("LUMVEX_FAKE_TRACE"))
        std::fprintf(stderr, "tls step %d out %zu bare %d err %s\n", static_cast<int>(step), out.size(), bare ? 1 : 0,
                     tls->error_text().c_str());
      if (!out.empty()) {
        bool sent = bare ? write_all(out) : send_message(kPrelogin, out);
        if (!sent) return false;
      }
      if (step == TlsPipe::Step::Failed) return false;
      if (step == TlsPipe::Step::Done) {
        raw_tls = true;
        // Bytes already buffered past the handshake are the session's first TLS records, so they
        // are decrypted into a fresh buffer.
        if (avail()) {
          tls->feed(std::span(in).subspan(head));
          in.clear();
          head = 0;
          if (!tls->read(in)) return false;
        }
        std::string sni = tls->server_name();
        srv.record(rec, [&](Recorded& r) {
          r.tls = true;
          r.sni = sni;
        });
        return true;
      }
    }
    return false;
  }

  // An ERROR token (state 1, class 14) followed by a DONE with the error bit. The send result is
  // ignored because every caller then waits for the close.
  void login_error(std::uint32_t number, std::string text) {
    Writer w;
    ServerMessage m{number, 1, 14, std::move(text), "FAKESQL", "", 1};
    write_message(w, true, m);
    write_done(w, 0xFD, kDoneError, 0, 0);
    send_message(kReply, w.out);
  }

  // Announces the database (falling back to "master" when LOGIN7 named none) and the script's
  // packet size. Then come LOGINACK, any scripted extra tokens, an optional routing change and the
  // final DONE. logged_in is recorded before the send.
  bool login_ok(const std::string& database) {
    Writer w;
    write_envchange_text(w, 1, database.empty() ? "master" : database, "master");
    write_envchange_text(w, 4, std::to_string(script.packet_size), "4096");
    write_loginack(w, LoginAck{1, kTdsVersion74, "LumvexFake", 0x10000000});
    w.bytes(script.login_extra);
    if (script.route) write_envchange_routing(w, script.route->first, script.route->second);
    write_done(w, 0xFD, 0, 0, 0);
    srv.record(rec, [](Recorded& r) { r.logged_in = true; });
    return send_message(kReply, w.out);
  }

  // The reply options are tried in a fixed order: raw, replay_params, repeat or drop, stall,
  // error, endless, then plain result sets. Only the first that applies is used.
  void reply(const FakeReply& r, std::uint64_t& descriptor) {
    Writer w;
    if (r.raw) {
      send_message(kReply, *r.raw);
      return;
    }
    if (r.replay_params) {
      send_message(kReply, replayed());
      return;
    }
    // Streams through send_packet once about 4000 bytes pile up, so a huge count is never held in
    // memory at once. drop_after_rows wins over repeat_rows as the count. repeat_rows 3 gives
    // three rows, then an EOM DONE with count 3.
    if ((r.repeat_rows || r.drop_after_rows) && !r.sets.empty() && !r.sets[0].rows.empty()) {
      const auto& s = r.sets[0];
      write_colmetadata(w, s.columns);
      std::uint64_t n = r.drop_after_rows ? *r.drop_after_rows : r.repeat_rows;
      for (std::uint64_t i = 0; i < n; ++i) {
        write_row(w, s.columns, s.rows[0]);
        if (w.out.size() >= 4000) {
          if (!send_packet(w.out, false)) return;
          w.out.clear();
        }
      }
      // The rows so far go out without EOM and the socket is shut down, so the client sees the
      // response cut mid-stream.
      if (r.drop_after_rows) {
        if (!w.out.empty()) send_packet(w.out, false);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      write_done(w, 0xFD, kDoneCount, n);
      send_packet(w.out, true);
      return;
    }
    // The request loop answers the ATTENTION that ends the wait.
    if (r.stall) return;
    if (r.error) {
      write_message(w, true, *r.error);
      write_done(w, 0xFD, kDoneError, 0);
      send_message(kReply, w.out);
      return;
    }
    // Fills packets of at least 4000 bytes with the first row and sends each without EOM. Between
    // packets it polls without blocking for a request. It ends after 100000 packets, on a send or
    // read failure, or on ATTENTION.
    if (r.endless && !r.sets.empty() && !r.sets[0].rows.empty()) {
      write_colmetadata(w, r.sets[0].columns);
      for (int rounds = 0; rounds < 100000; ++rounds) {
        while (w.out.size() < 4000) write_row(w, r.sets[0].columns, r.sets[0].rows[0]);
        if (!send_packet(w.out, false)) return;
        w.out.clear();
        bool got = false;
        if (!recv_some(false, &got)) return;
        // A packet may already sit in the buffer from an earlier read even when this poll got
        // nothing new.
        if (got || avail() >= kHeaderSize) {
          auto p = read_packet();
          if (!p) return;
          if (p->h.type == kAttention) {
            srv.record(rec, [](Recorded& x) { ++x.attentions; });
            // The cut response ends first; the acknowledgement comes as a message of its own.
            Writer end;
            write_done(end, 0xFD, 0, 0);
            if (!send_packet(end.out, true)) return;
            Writer d;
            write_done(d, 0xFD, kDoneAttn, 0);
            send_message(kReply, d.out);
            return;
          }
        }
      }
      return;
    }
    // Each set is COLMETADATA, its rows and a DONE with the row count, with MORE set on every set
    // but the last. Sets of 2 and 0 rows end with DONE(COUNT|MORE, 2) and DONE(COUNT, 0). The
    // whole reply goes out as one message.
    for (std::size_t i = 0; i < r.sets.size(); ++i) {
      const auto& s = r.sets[i];
      write_colmetadata(w, s.columns);
      for (const auto& row : s.rows) write_row(w, s.columns, row, r.plp_chunk);
      bool last = i + 1 == r.sets.size();
      write_done(w, 0xFD, static_cast<std::uint16_t>(kDoneCount | (last ? 0 : kDoneMore)), s.rows.size());
    }
    // With no sets, the DONE carries the COUNT bit and `count` only when `count` is set; otherwise
    // it is a bare DONE.
    if (r.sets.empty()) write_done(w, 0xFD, r.count ? kDoneCount : 0, r.count.value_or(0));
    (void)descriptor;
    send_message(kReply, w.out);
  }

  // Answers are keyed by the exact text: one blank off, and the statement gets no rows.
  // Only the line end that line-based clients add after a statement is dropped.
  static std::string trimmed(const std::string& text) {
    // "SELECT 1\r\n" becomes "SELECT 1", while "SELECT 1 " stays as it is.
    std::string sql = text;
    while (!sql.empty() && (sql.back() == '\n' || sql.back() == '\r')) sql.pop_back();
    return sql;
  }

  // Answers a scripted plain reply from its cached encoding; false when it is not one.
  bool cached_reply(const std::string& text) {
    std::string sql = trimmed(text);
    auto it = script.replies.find(sql);
    if (it == script.replies.end() || it->second.endless || it->second.error || it->second.repeat_rows ||
        it->second.drop_after_rows || it->second.stall || it->second.echo_params || it->second.replay_params)
      return false;
    std::shared_ptr<const Bytes> bytes;
    {
      std::lock_guard g(srv.m);
      if (auto e = srv.encoded.find(sql); e != srv.encoded.end()) bytes = e->second;
    }
    if (!bytes) {
      Writer w;
      const FakeReply& r = it->second;
      for (std::size_t i = 0; i < r.sets.size(); ++i) {
        write_colmetadata(w, r.sets[i].columns);
        for (const auto& row : r.sets[i].rows) write_row(w, r.sets[i].columns, row, r.plp_chunk);
        bool last = i + 1 == r.sets.size();
        write_done(w, 0xFD, static_cast<std::uint16_t>(kDoneCount | (last ? 0 : kDoneMore)), r.sets[i].rows.size());
      }
      if (r.sets.empty()) write_done(w, 0xFD, r.count ? kDoneCount : 0, r.count.value_or(0));
      // A raw reply replaces the token bytes built above but still goes through the cache and
      // framing.
      if (r.raw) w.out = *r.raw;
      bytes = std::make_shared<const Bytes>(frame_message(kReply, w.out, script.packet_size));
      std::lock_guard g(srv.m);
      srv.encoded[sql] = bytes;
    }
    write_all(*bytes);
    return true;
  }

  // Scripted replies come first. "SELECT 1" gets a built-in single unnamed INT holding 1. Any
  // other text gets an empty FakeReply, which reply() answers with a bare DONE.
  FakeReply reply_for(const std::string& text, std::uint64_t& descriptor) {
    std::string sql = trimmed(text);
    if (auto it = script.replies.find(sql); it != script.replies.end()) return it->second;
    FakeReply r;
    if (sql == "SELECT 1") {
      FakeResultSet s;
      s.columns.push_back(int_column(""));
      s.rows.push_back({std::int32_t{1}});
      r.sets.push_back(std::move(s));
    }
    (void)descriptor;
    return r;
  }

  // The transaction keywords are compared untrimmed and exactly. BEGIN installs a fixed nonzero
  // descriptor and announces it with ENVCHANGE type 8. COMMIT and ROLLBACK announce the current
  // one with type 9 or 10, then reset it to 0.
  void statement(const std::string& sql, std::uint64_t& descriptor) {
    if (sql == "BEGIN TRANSACTION" || sql == "BEGIN TRAN") {
      descriptor = 0x0102030405060708ull;
      Writer w;
      write_envchange_transaction(w, 8, descriptor);
      write_done(w, 0xFD, 0, 0);
      send_message(kReply, w.out);
      return;
    }
    if (sql == "COMMIT" || sql == "ROLLBACK") {
      Writer w;
      write_envchange_transaction(w, sql == "COMMIT" ? 9 : 10, descriptor);
      descriptor = 0;
      write_done(w, 0xFD, 0, 0);
      send_message(kReply, w.out);
      return;
    }
    // The resolve callback wins, then the encoded cache, then reply_for. reply_for also covers
    // scripted entries the cache refuses.
    if (auto r = resolved(sql)) {
      reply(*r, descriptor);
      return;
    }
    if (cached_reply(sql)) return;
    reply(reply_for(sql, descriptor), descriptor);
  }

  // Runs the script's callback on this connection's thread with the trimmed text.
  std::optional<FakeReply> resolved(const std::string& text) {
    if (!script.resolve) return std::nullopt;
    return script.resolve(trimmed(text));
  }

  // LOGIN7's SSPI bytes are taken as the NTLM NEGOTIATE. The server challenge is fixed at 11 22 …
  // 88. The timestamp is the current time in 100 ns ticks from 1601: microseconds since 1970 times
  // 10, plus 116444736000000000.
  bool ntlm_login(const Login7& l) {
    Bytes negotiate = l.sspi;
    std::array<std::uint8_t, 8> sc{};
    for (int i = 0; i < 8; ++i) sc[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t ft =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10) +
        116444736000000000ull;
    Bytes challenge = ntlm::make_challenge(sc, script.ntlm_domain, ft);
    Writer w;
    // The challenge is never sent here: a bare DONE goes out, the server waits for the client to
    // close, and the login counts as failed.
    if (script.omit_sspi) {
      write_done(w, 0xFD, 0, 0, 0);
      send_message(kReply, w.out);
      wait_for_close();
      return false;
    }
    // SSPI token (0xED), a 16-bit little-endian length, then the challenge.
    w.u8(0xED);
    w.le16(static_cast<std::uint16_t>(challenge.size()));
    w.bytes(challenge);
    if (!send_message(kReply, w.out)) return false;
    auto m = read_message();
    if (!m || m->type != kSspi) return false;
    auto v = ntlm::verify_authenticate(negotiate, challenge, m->payload, script.ntlm_password);
    // The proof must verify, and the user and domain must match the script ignoring ASCII case.
    bool ok = v && ascii_eq(v->user, script.ntlm_user) && ascii_eq(v->domain, script.ntlm_domain);
    srv.record(rec, [&](Recorded& r) {
      r.ntlm = true;
      r.ntlm_verified = ok;
      if (v) {
        r.ntlm_user = v->user;
        r.ntlm_domain = v->domain;
        r.ntlm_workstation = v->workstation;
        r.ntlm_mic = v->mic_ok;
      }
    });
    return ok;
  }

  // Casts to unsigned char before tolower so bytes above 0x7F do not hit undefined behaviour.
  static bool ascii_eq(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  // NULL becomes nullopt. Bits become 1/0, numbers become decimal and bytes become uppercase hex
  // after "0x". Any other alternative becomes "?".
  static std::optional<std::string> param_text(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "1" : "0");
    if (auto u = std::get_if<std::uint8_t>(&v)) return std::to_string(*u);
    if (auto i = std::get_if<std::int16_t>(&v)) return std::to_string(*i);
    if (auto i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    if (auto f = std::get_if<float>(&v)) return fmt::format("{}", *f);
    if (auto b = std::get_if<Bytes>(&v)) {
      std::string out = "0x";
      for (auto c : *b) out += fmt::format("{:02X}", c);
      return out;
    }
    if (auto d = std::get_if<Decimal>(&v)) {
      std::string digits;
      unsigned __int128 m = d->magnitude;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
      } while (m);
      while (digits.size() <= d->scale) digits.insert(digits.begin(), '0');
      if (d->scale) digits.insert(digits.end() - d->scale, '.');
      return (d->negative ? "-" : "") + digits;
    }
    return std::string("?");
  }

  // Reads ALL_HEADERS (recording its descriptor), then the procedure name or, after 0xFFFF, a
  // 16-bit id, then the option flags. Each parameter is a B_VARCHAR name, a status byte, TYPE_INFO
  // and a value. Reading stops at the first type or value it cannot read, keeping the parameters
  // before it.
  void rpc(const Bytes& payload, std::uint64_t& descriptor) {
    Reader r(payload);
    auto d = read_all_headers(r);
    srv.record(rec, [&](Recorded& x) { x.descriptors.push_back(d); });
    std::uint16_t name_len = r.le16();
    if (name_len == 0xFFFF) {
      r.le16();
    } else {
      r.utf16(name_len);
    }
    r.le16();
    std::vector<RecordedParam> params;
    // The parameters are read the way the client reads column values.
    r.commit();
    ValueReader values;
    std::vector<std::pair<Bytes, Bytes>> raw;
    auto bytes_between = [&](std::size_t from, std::size_t to) {
      return Bytes(payload.begin() + static_cast<std::ptrdiff_t>(from), payload.begin() + static_cast<std::ptrdiff_t>(to));
    };
    while (r.ok() && r.available() > 0) {
      RecordedParam p;
      p.name = r.b_varchar();
      r.u8();
      r.commit();
      const std::size_t info_at = r.pos();
      TypeInfo t;
      bool unknown = false;
      if (!read_type_info(r, t, &unknown)) break;
      r.commit();
      const std::size_t value_at = r.pos();
      Value v;
      if (values.read(r, t, v) != ReadStatus::Done) break;
      raw.emplace_back(bytes_between(info_at, value_at), bytes_between(value_at, r.pos()));
      p.type = t.type;
      p.value = param_text(v);
      params.push_back(std::move(p));
    }
    // The statement and its declaration are ours to read; the bound values are what a replay shows.
    if (raw.size() > 2) {
      std::lock_guard g(srv.m);
      srv.replay.assign(raw.begin() + 2, raw.end());
    }
    // The statement is the first parameter's text; it is empty when there is none or it is NULL.
    std::string sql = params.empty() || !params[0].value ? std::string() : *params[0].value;
    srv.record(rec, [&](Recorded& x) {
      x.rpc_statements.push_back(sql);
      x.rpc_params.push_back(params);
    });
    auto resolved_answer = resolved(sql);
    FakeReply answer = resolved_answer ? std::move(*resolved_answer) : reply_for(sql, descriptor);
    // echo_params throws away whatever answer was chosen, including a resolved one.
    if (answer.echo_params) answer = echo_of(params);
    reply(answer, descriptor);
  }

  // COLMETADATA and one ROW from the last bound parameters' own bytes; the columns are
  // named p1, p2, ...
  Bytes replayed() {
    std::vector<std::pair<Bytes, Bytes>> raw;
    {
      std::lock_guard g(srv.m);
      raw = srv.replay;
    }
    Writer w;
    w.u8(0x81);
    w.le16(static_cast<std::uint16_t>(raw.size()));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      w.le32(0);
      w.le16(1);  // nullable
      w.bytes(raw[i].first);
      w.b_varchar("p" + std::to_string(i + 1));
    }
    w.u8(0xD1);
    for (const auto& p : raw) w.bytes(p.second);
    write_done(w, 0xFD, kDoneCount, 1);
    return w.out;
  }

  // One row, one text column: "<name> <type> <value>" per bound parameter, joined by "|".
  static FakeReply echo_of(const std::vector<RecordedParam>& params) {
    std::string text;
    for (std::size_t i = 2; i < params.size(); ++i) {
      if (i > 2) text += "|";
      text += fmt::format("{} {:02X} {}", params[i].name, params[i].type, params[i].value.value_or("NULL"));
    }
    return single_value("echo", text, nvarchar_column("echo", 4000));
  }

  // Faults apply at the stage they name, before any answer. Encryption is NotSupported without a
  // certificate, or when the client says NotSupported and the script does not require it.
  // Otherwise it is Required, and TLS then stays on for the rest of the connection.
  void run() {
    if (script.fault == Fault::Silent) return wait_for_close();
    auto pre_msg = read_message();
    if (!pre_msg || pre_msg->type != kPrelogin) return;
    auto pre = decode_prelogin(pre_msg->payload);
    srv.record(rec, [&](Recorded& r) { r.prelogin = pre; });
    if (script.fault == Fault::DropAfterPrelogin) return;
    if (script.fault == Fault::StallPrelogin) return wait_for_close();
    if (script.fault == Fault::GarbagePrelogin) {
      std::string junk = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      write_all(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
      return wait_for_close();
    }
    // Faults still apply to a PRELOGIN that fails to decode; only the normal path stops here.
    if (!pre) return;
    bool have_cert = script.cert_pem && script.key_pem;
    Prelogin answer;
    answer.version = 0x10000000;
    answer.thread_id = std::nullopt;
    answer.mars = 0;
    if (!have_cert) {
      answer.encryption = Encryption::NotSupported;
    } else if (pre->encryption == Encryption::NotSupported && !script.require_encryption) {
      answer.encryption = Encryption::NotSupported;
    } else {
      answer.encryption = Encryption::Required;
    }
    // Echoes the client's FEDAUTHREQUIRED flag.
    if (pre->fedauth_required) answer.fedauth_required = 1;
    if (!send_message(kReply, encode_prelogin(answer))) return;
    if (answer.encryption == Encryption::Required && !tls_handshake()) return;

    auto lm = read_message();
    if (!lm || lm->type != kLogin7) return;
    auto l = decode_login7(lm->payload);
    if (!l) return;
    srv.record(rec, [&](Recorded& r) {
      r.login_tds_version = l->tds_version;
      r.login_packet_size = l->packet_size;
      r.login_database = l->database;
      r.login_app = l->app_name;
      r.login_server = l->server_name;
      if (!l->username.empty()) r.login_user = l->username;
      if (!l->password.empty()) r.login_password = std::string(l->password.view());
      if (l->fedauth_token) r.fedauth_token = std::string(l->fedauth_token->view());
      r.fedauth_echo = l->fedauth_echo;
    });
    if (script.fault == Fault::EndlessLoginInfo) {
      // Keeps the client's reader busy until it gives up and closes.
      Writer w;
      write_message(w, false, ServerMessage{5701, 2, 0, std::string(1000, 'x'), "FAKESQL", "", 1});
      // Sends the same non-EOM packet until a send fails, which happens once the client closes.
      while (send_packet(w.out, false)) {
      }
      return;
    }
    // An ENVCHANGE (0xE3) claiming 0xFFF0 bytes but followed by only one.
    if (script.fault == Fault::OversizedToken) {
      Writer w;
      w.u8(0xE3);
      w.le16(0xFFF0);
      w.u8(1);
      send_message(kReply, w.out);
      return wait_for_close();
    }
    // The check depends on what LOGIN7 carries: a token, else an SSPI blob, else user and password
    // compared exactly. The whole NTLM exchange runs before login_error is checked.
    bool ok;
    if (l->fedauth_token) {
      ok = l->fedauth_token->view() == script.token;
    } else if (!l->sspi.empty()) {
      ok = ntlm_login(*l);
    } else {
      ok = l->username == script.user && l->password.view() == script.password;
    }
    if (script.login_error) {
      login_error(*script.login_error, "Login failed by script.");
      return wait_for_close();
    }
    if (!ok) {
      // Error 18456 names the NTLM user when LOGIN7 carried no username.
      login_error(18456, "Login failed for user '" + (l->username.empty() ? script.ntlm_user : l->username) + "'.");
      return wait_for_close();
    }
    if (!l->database.empty() && l->database == script.missing_database) {
      login_error(4060, "Cannot open database \"" + l->database + "\" requested by the login. The login failed.");
      return wait_for_close();
    }
    if (!login_ok(l->database)) return;
    // A routed login gets no requests served; the server waits for the client to go away.
    if (script.route) return wait_for_close();

    // The connection's transaction descriptor, 0 outside a transaction; BEGIN, COMMIT and ROLLBACK
    // change it.
    std::uint64_t descriptor = 0;
    for (;;) {
      if (script.read_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.read_delay_ms));
      auto m = read_message();
      if (!m) return;
      // This also answers a stalled reply, which returned without sending anything.
      if (m->type == kAttention) {
        srv.record(rec, [](Recorded& r) { ++r.attentions; });
        Writer w;
        write_done(w, 0xFD, kDoneAttn, 0);
        send_message(kReply, w.out);
        continue;
      }
      if (m->type == kSqlBatch) {
        Reader r(m->payload);
        std::optional<std::uint64_t> d;
        // ALL_HEADERS is present when the first DWORD is a plausible total length.
        if (m->payload.size() >= 4) {
          std::uint32_t total = m->payload[0] | (m->payload[1] << 8) | (m->payload[2] << 16) |
                                (std::uint32_t(m->payload[3]) << 24);
          if (total >= 4 && total <= m->payload.size() && total < 1024) d = read_all_headers(r);
          else r = Reader(m->payload);
        }
        std::string sql = utf16le_to_utf8(std::span(m->payload).subspan(r.ok() ? r.pos() : 0));
        // RESETCONNECTION is taken from the first packet's status only.
        bool reset = (m->first_status & kStatusResetConnection) != 0;
        srv.record(rec, [&](Recorded& x) {
          x.batches.push_back(sql);
          x.resets.push_back(reset);
          x.descriptors.push_back(d);
        });
        statement(sql, descriptor);
        continue;
      }
      if (m->type == kRpc) {
        rpc(m->payload, descriptor);
        continue;
      }
      // Any other message type ends the connection.
      return;
    }
  }
};

}  // namespace

// Runs on the connection's own thread. The fd leaves the set before it is closed, so drop_all
// never shuts down a number the system may already have reused.
void FakeServer::Impl::serve(int fd) {
  std::size_t idx = new_record();
  auto sp = script_copy();
  Conn c{fd, *this, idx, sp, *sp, nullptr, false, {}, 0};
  c.run();
  {
    std::lock_guard g(m);
    fds.erase(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  owner->open_.fetch_sub(1);
}

// Listens on loopback only; port 0 lets the system pick, and getsockname reads back the real port.
// The acceptor polls in 50 ms steps so it notices `stopping` promptly. It captures the raw Impl
// pointer, which stays valid because the destructor's stop() joins every thread.
FakeServer::FakeServer(FakeScript script, std::uint16_t port) : p_(std::make_shared<Impl>()) {
  p_->owner = this;
  p_->script = std::make_shared<const FakeScript>(std::move(script));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("fake TDS server cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  p_->listen_fd = fd;
  Impl* p = p_.get();
  p_->acceptor = std::thread([p] {
    while (!p->stopping.load()) {
      pollfd pf{p->listen_fd, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept(p->listen_fd, nullptr, nullptr);
      if (c < 0) continue;
      int nd = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
      // Both counters rise before the worker starts; serve lowers open_ when it finishes.
      p->owner->accepted_.fetch_add(1);
      p->owner->open_.fetch_add(1);
      // The lock is held while the worker is launched, so its new_record waits until the fd and
      // thread are registered.
      std::lock_guard g(p->m);
      p->fds.insert(c);
      p->threads.emplace_back([p, c] { p->serve(c); });
    }
  });
}

FakeServer::~FakeServer() { stop(); }

// Affects only connections accepted afterwards; the encoded cache is cleared so the new script's
// replies are re-encoded.
void FakeServer::set_script(FakeScript s) {
  std::lock_guard g(p_->m);
  p_->script = std::make_shared<const FakeScript>(std::move(s));
  p_->encoded.clear();
}

// A snapshot copied under the lock.
std::vector<Recorded> FakeServer::connections() const {
  std::lock_guard g(p_->m);
  return p_->records;
}

// shutdown rather than close: each serving thread sees end of stream, then closes and unregisters
// its own socket.
void FakeServer::drop_all() {
  std::lock_guard g(p_->m);
  for (int fd : p_->fds) ::shutdown(fd, SHUT_RDWR);
}

// The exchange makes repeated calls no-ops. The acceptor is joined first so no threads are added
// during teardown. The threads are swapped out and joined without holding `m`, because serve needs
// `m` to finish.
void FakeServer::stop() {
  if (p_->stopping.exchange(true)) return;
  if (p_->acceptor.joinable()) p_->acceptor.join();
  ::close(p_->listen_fd);
  drop_all();
  std::vector<std::thread> ts;
  {
    std::lock_guard g(p_->m);
    ts.swap(p_->threads);
  }
  for (auto& t : ts) t.join();
}

// A nullable INTN of length 4.
ColumnDesc int_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.type.type = kIntN;
  c.type.max_len = 4;
  c.flags = 1;
  return c;
}

// A nullable NVARCHAR with a fixed collation and `max_len` as its declared length.
ColumnDesc nvarchar_column(std::string name, std::uint16_t max_len) {
  ColumnDesc c;
  c.name = std::move(name);
  c.type.type = kNVarChar;
  c.type.max_len = max_len;
  c.type.collation.info = 0x00D00409;
  c.type.collation.sort_id = 52;
  c.flags = 1;
  return c;
}

// One set with one column and one row; `column` overrides the descriptor's name.
FakeReply single_value(std::string column, Value v, ColumnDesc desc) {
  desc.name = std::move(column);
  FakeReply r;
  FakeResultSet s;
  s.columns.push_back(std::move(desc));
  s.rows.push_back({std::move(v)});
  r.sets.push_back(std::move(s));
  return r;
}

// Each column is user type 0, flags 1 (nullable), INTN of length 4, named "c".
Bytes int_columns(std::size_t n) {
  Writer w;
  w.u8(0x81);
  w.le16(static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    w.le32(0);
    w.le16(1);
    w.u8(kIntN);
    w.u8(4);
    w.b_varchar("c");
  }
  return w.out;
}

// Each NBCROW (0xD2) carries a null bitmap of one bit per column, rounded up to whole bytes, all
// set. For 10 columns that is 2 bytes, so 3 bytes per row. The result is returned as a raw reply.
FakeReply null_rows(std::size_t cols, std::size_t rows) {
  Writer w;
  w.out = int_columns(cols);
  const std::size_t bitmap = (cols + 7) / 8;
  w.out.reserve(w.out.size() + rows * (1 + bitmap) + 16);
  for (std::size_t r = 0; r < rows; ++r) {
    w.u8(0xD2);
    w.out.insert(w.out.end(), bitmap, 0xFF);
  }
  write_done(w, 0xFD, kDoneCount, rows);
  FakeReply reply;
  reply.raw = std::move(w.out);
  return reply;
}

}  // namespace lumvex::mssql::fake
