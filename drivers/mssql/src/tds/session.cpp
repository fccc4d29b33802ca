/*
 * Runs one TDS session over a TCP socket, optionally wrapped in TLS. open() connects, exchanges
 * PRELOGIN, upgrades to TLS when either side asks, and logs in by SQL login, NTLM or access token,
 * all raced against a deadline. Each later request is copied into a coroutine on the session's
 * strand, which frames and sends it; read_results then pulls packets through fill and read_packet
 * into a token reader. TdsSessionState is shared by the session, its running tasks and attention
 * handles, and its atomics record whether the stream can still be trusted and reused.
 */
#include "tds/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "tds/ntlm.hpp"
#include "tds/reply.hpp"
#include "tds/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace lumvex::mssql {

namespace {
constexpr std::string_view kSessionLog = "lumvexdb_driver_mssql::tds";
constexpr std::string_view kAppName = "lumvexdb";
// fill never reads more than this from the socket in one call.
constexpr std::size_t kReadSize = 16384;
// A packet and one read beyond it: more is never waiting when the next read starts.
constexpr std::size_t kStreamCap = 2 * (tds::kMaxPacketSize + kReadSize);
}  // namespace

namespace tds_errors {
TdsError io(IoFailureKind kind, std::string text) {
  TdsError e;
  e.kind = TdsError::Kind::Io;
  e.io_kind = kind;
  e.full_text = fmt::format("An error occured during the attempt of performing I/O: {}", text);
  e.message = std::move(text);
  return e;
}
TdsError protocol(std::string text) {
  TdsError e;
  e.kind = TdsError::Kind::Other;
  e.full_text = fmt::format("Protocol error: {}", text);
  e.message = std::move(text);
  return e;
}
// This check recognises protocol() errors by their prefix, so the text in the two places must
// change together.
bool is_protocol(const TdsError& e) {
  return e.kind == TdsError::Kind::Other && e.full_text.starts_with("Protocol error: ");
}
TdsError tls(std::string text) {
  TdsError e;
  e.kind = TdsError::Kind::Tls;
  e.full_text = fmt::format("Error forming TLS connection: {}", text);
  e.tls_text = std::move(text);
  return e;
}
// Copies every field of the server message and folds them into one readable line.
TdsError server(const tds::ServerMessage& m) {
  TdsError e;
  e.kind = TdsError::Kind::Server;
  e.code = m.number;
  e.state = m.state;
  e.klass = m.klass;
  e.message = m.message;
  e.server = m.server;
  e.procedure = m.procedure;
  e.line = m.line;
  e.full_text = fmt::format("Token error: '{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})",
                            m.message, m.server, m.procedure, m.line, m.number, m.state, m.klass);
  return e;
}
TdsError routing(std::string host, std::uint16_t port) {
  TdsError e;
  e.kind = TdsError::Kind::Routing;
  e.full_text = fmt::format("Server requested a connection to an alternative address: `{}:{}`", host, port);
  e.routing_host = std::move(host);
  e.routing_port = port;
  return e;
}
}  // namespace tds_errors

namespace {
// An empty optional becomes a null value.
template <class T>
tds::Value value_or_null(std::optional<T> v) {
  return v ? tds::Value(std::move(*v)) : tds::Value{};
}
TdsParameter typed_parameter(std::uint8_t type, std::uint32_t len, tds::Value v, std::string declaration) {
  TdsParameter p;
  p.type.type = type;
  p.type.max_len = len;
  p.value = std::move(v);
  p.declaration = std::move(declaration);
  return p;
}
}  // namespace

TdsParameter TdsParameter::nvarchar(std::optional<std::string> v) {
  // Marked plp with a max length of 0xFFFF, matching its nvarchar(max) declaration.
  TdsParameter p = typed_parameter(tds::kNVarChar, 0xFFFF, value_or_null(std::move(v)), "nvarchar(max)");
  p.type.plp = true;
  p.type.collation.info = 0x00D00409;
  p.type.collation.sort_id = 52;
  return p;
}
TdsParameter TdsParameter::int32(std::optional<std::int32_t> v) {
  return typed_parameter(tds::kIntN, 4, value_or_null(v), "int");
}
TdsParameter TdsParameter::int64(std::optional<std::int64_t> v) {
  return typed_parameter(tds::kIntN, 8, value_or_null(v), "bigint");
}
TdsParameter TdsParameter::bit(std::optional<bool> v) { return typed_parameter(tds::kBitN, 1, value_or_null(v), "bit"); }
TdsParameter TdsParameter::float64(std::optional<double> v) {
  return typed_parameter(tds::kFltN, 8, value_or_null(v), "float");
}
TdsParameter TdsParameter::varbinary(std::optional<tds::Bytes> v) {
  TdsParameter p = typed_parameter(tds::kBigVarBinary, 0xFFFF, value_or_null(std::move(v)), "varbinary(max)");
  p.type.plp = true;
  return p;
}
// Example: 1.5 stored as magnitude 15 at scale 1, with a declared scale of 3, becomes 1500 at
// scale 3. A value at scale 4 with a declared scale of 2 stays at scale 4, and the declaration
// follows it.
TdsParameter TdsParameter::decimal(std::optional<tds::Decimal> v, std::uint8_t precision, std::uint8_t scale) {
  // The wire carries only the digits, so the value is brought to the declared scale; a finer
  // value keeps its own scale rather than being read ten or more times too large.
  if (v && v->scale < scale) {
    for (auto k = v->scale; k < scale; ++k) v->magnitude *= 10;
    v->scale = scale;
  }
  if (v) scale = v->scale;
  // Precision is raised to at least the scale and held within 1..38, then the scale is cut to fit.
  // So precision 2 with scale 4 gives decimal(4,4), and 0 with 0 gives decimal(1,0).
  precision = std::clamp<std::uint8_t>(std::max(precision, scale), 1, 38);
  scale = std::min(scale, precision);
  TdsParameter p = typed_parameter(tds::kDecimalN, 17, value_or_null(std::move(v)),
                                   fmt::format("decimal({},{})", precision, scale));
  p.type.precision = precision;
  p.type.scale = scale;
  return p;
}

namespace {

// End of file and abort map to fixed kinds, system errors map through their errno, and anything
// else becomes Other.
TdsError from_ec(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return tds_errors::io(IoFailureKind::UnexpectedEof, "unexpected end of file");
  if (ec == asio::error::operation_aborted) return tds_errors::io(IoFailureKind::Interrupted, ec.message());
  if (ec.category() == asio::error::get_system_category()) {
    return tds_errors::io(io_failure_kind_from_errno(ec.value()), ec.message());
  }
  return tds_errors::io(IoFailureKind::Other, ec.message());
}

template <class T>
std::unexpected<TdsError> fail(TdsError e) {
  return std::unexpected(std::move(e));
}

// The caller's cancellation is not passed on: every operation here ends at its own deadline
// or by the session's cancel, and a cancel emitted into a coroutine spawned on another
// executor can race its completion and touch it after it was freed.
template <class T>
Task<T> on_strand(asio::strand<asio::any_io_executor>& strand, Task<T> op) {
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

// Uses a fixed name when COMPUTERNAME is unset or empty. The same value serves as the LOGIN7 host
// name and the NTLM workstation.
std::string ntlm_workstation() {
  const char* c = std::getenv("COMPUTERNAME");
  return c && *c ? std::string(c) : std::string("LUMVEXDB");
}

// Owned through shared_ptr by the session and by each running request, and held weakly by
// attention handles. The session's accessors read the atomics from other threads.
struct TdsSessionState {
  explicit TdsSessionState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  // Every request, cancel and close runs here, so a cancel sent from another thread never
  // touches the socket or the TLS state while the reader does.
  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;
  TdsSessionConfig cfg;
  std::unique_ptr<tds::TlsPipe> tls;
  bool tls_active = false;  // records travel raw on the stream
  tds::Bytes tls_plain;     // what one read of records gave
  // Stream bytes (plaintext) not yet framed: at most a packet and one read beyond it.
  InputQueue stream{kStreamCap};
  // Only note_env changes this. It sets the frame size for outgoing messages and bounds incoming
  // packets.
  std::uint32_t packet_size = tds::kDefaultPacketSize;
  // Set by every request, so that the next validate() asks the server to reset the connection.
  bool used = false;
  std::string program;
  std::string spn;
  // Lets open() tell a connection that never got through from a login that failed.
  bool tcp_done = false;
  // Read from the pool's and the canceller's threads.
  std::atomic<std::uint64_t> transaction{0};
  std::atomic<bool> broken{false};     // the stream is out of step: nothing more goes out
  std::atomic<bool> discarded{false};  // not to be reused, though a cancel may still go out
  std::atomic<bool> unread{false};  // a reply was left part-way
  // The request under way, and its ATTENTION.
  enum class Phase : std::uint8_t { Idle, Sending, Reading };
  Phase phase = Phase::Idle;
  bool attn_sent = false;      // an ATTENTION went out for this request
  bool attn_wanted = false;    // one was asked for while the request was being sent
  bool attn_external = false;  // it came from attention(), not from the reader

  // A step taken off the strand could race the reader; it breaks the session instead.
  bool off_strand() {
    // Every socket read, write and send starts with this check; running off the strand marks the
    // session broken, and later requests then refuse.
    if (strand.running_in_this_thread()) return false;
    broken = true;
    return true;
  }

  Task<std::expected<void, TdsError>> fail_broken(TdsError e) {
    broken = true;
    co_return fail<void>(std::move(e));
  }

  // Appends the plaintext from one socket read to stream; any failure marks the session broken.
  Task<std::expected<void, TdsError>> fill() {
    if (off_strand()) co_return fail<void>(tds_errors::protocol("session used outside its strand"));
    boost::system::error_code ec;
    if (!tls_active) {
      // No room means the queue already holds kStreamCap unframed bytes.
      auto room = stream.prepare(kReadSize);
      if (room.empty()) co_return co_await fail_broken(tds_errors::protocol("packet exceeds the size limit"));
      std::size_t n =
          co_await sock.async_read_some(asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
      // The prepared room is closed even on error, with zero bytes.
      stream.filled(ec ? 0 : n);
      if (ec) co_return co_await fail_broken(from_ec(ec));
      co_return std::expected<void, TdsError>{};
    }
    // With TLS, raw records go to the pipe and only decrypted bytes enter the queue, so the cap
    // applies to plaintext.
    std::array<std::uint8_t, kReadSize> buf;
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return co_await fail_broken(from_ec(ec));
    tls->feed(std::span(buf.data(), n));
    tls_plain.clear();
    if (!tls->read(tls_plain)) co_return co_await fail_broken(tds_errors::tls(tls->error_text()));
    if (!stream.append(tls_plain)) co_return co_await fail_broken(tds_errors::protocol("packet exceeds the size limit"));
    co_return std::expected<void, TdsError>{};
  }

  struct Packet {
    tds::PacketHeader h;
    std::span<const std::uint8_t> payload;  // valid until the next read
  };

  // Reads more whenever next_packet needs more. A Bad header breaks the session, because the
  // stream can no longer be followed.
  Task<std::expected<Packet, TdsError>> read_packet() {
    for (;;) {
      tds::PacketView v;
      switch (tds::next_packet(stream, packet_size, v)) {
        case tds::PacketStatus::Ok: co_return Packet{v.h, v.payload};
        case tds::PacketStatus::Bad:
          broken = true;
          co_return fail<Packet>(tds_errors::protocol("invalid packet header"));
        case tds::PacketStatus::NeedMore: break;
      }
      auto r = co_await fill();
      if (!r) co_return fail<Packet>(r.error());
    }
  }

  Task<std::expected<void, TdsError>> write_raw(std::span<const std::uint8_t> b) {
    if (off_strand()) co_return fail<void>(tds_errors::protocol("session used outside its strand"));
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return co_await fail_broken(from_ec(ec));
    co_return std::expected<void, TdsError>{};
  }

  // Frames the payload into packets of packet_size and writes them, through TLS when it is active.
  Task<std::expected<void, TdsError>> send(std::uint8_t type, std::span<const std::uint8_t> payload,
                                           std::uint8_t status = 0) {
    if (off_strand()) co_return fail<void>(tds_errors::protocol("session used outside its strand"));
    tds::Bytes framed = tds::frame_message(type, payload, packet_size, status);
    if (tls_active) {
      bool ok = tls->write(framed);
      // LOGIN7 and SSPI frames carry credentials, so the plaintext copy is wiped whether or not
      // the write succeeded.
      if (type == tds::kLogin7 || type == tds::kSspi) secure_zero(framed.data(), framed.size());
      if (!ok) co_return co_await fail_broken(tds_errors::tls(tls->error_text()));
      tds::Bytes out = tls->take_output();
      co_return co_await write_raw(out);
    }
    auto r = co_await write_raw(framed);
    if (type == tds::kLogin7 || type == tds::kSspi) secure_zero(framed.data(), framed.size());
    co_return r;
  }

  // Sends a request and then any ATTENTION asked for while it was on its way: the two must
  // not interleave on the stream.
  Task<std::expected<void, TdsError>> send_request(std::uint8_t type, std::span<const std::uint8_t> payload,
                                                   std::uint8_t status = 0) {
    // While the phase is Sending, run_attention defers its ATTENTION instead of writing it into
    // the middle of the request.
    phase = Phase::Sending;
    attn_sent = attn_wanted = attn_external = false;
    auto s = co_await send(type, payload, status);
    if (!s) {
      phase = Phase::Idle;
      co_return s;
    }
    // The reader is reset before any token of this reply can arrive.
    begin_reply();
    phase = Phase::Reading;
    // An ATTENTION requested during the send goes out now, after the request's last packet.
    if (attn_wanted) {
      auto a = co_await send_attention();
      if (!a) {
        phase = Phase::Idle;
        co_return a;
      }
    }
    co_return std::expected<void, TdsError>{};
  }

  // attn_sent is set first, so stop() in read_results never sends a second ATTENTION.
  Task<std::expected<void, TdsError>> send_attention() {
    attn_sent = true;
    const std::span<const std::uint8_t> no_payload;
    co_return co_await send(tds::kAttention, no_payload);
  }

  // Reads one whole message (used for PRELOGIN answers, which are small).
  Task<std::expected<tds::Bytes, TdsError>> read_message(std::size_t cap) {
    tds::Bytes msg;
    for (;;) {
      auto p = co_await read_packet();
      if (!p) co_return fail<tds::Bytes>(p.error());
      if (p->h.type != tds::kReply && p->h.type != tds::kPrelogin)
        co_return fail<tds::Bytes>(tds_errors::protocol("unexpected packet type"));
      // The subtraction cannot underflow because msg never grows past cap; login() passes 4096 for
      // the PRELOGIN answer.
      if (p->payload.size() > cap - msg.size()) co_return fail<tds::Bytes>(tds_errors::protocol("message too large"));
      msg.insert(msg.end(), p->payload.begin(), p->payload.end());
      if (p->h.status & tds::kStatusEom) co_return msg;
    }
  }

  // ---- token reading ----
  // The payload of the reply being read that the reader has not finished with.
  InputQueue reply{tds::kReplyQueueCap};
  tds::TokenReader reader;
  // True once the reply's last packet has arrived; begin_reply clears it.
  bool reply_eom = true;

  // unread keeps the session from being reused until next_token sees this reply end cleanly.
  void begin_reply() {
    reply.clear();
    reader.reset();
    reply_eom = false;
    unread = true;
  }

  // The next token of the current reply; an empty optional when the reply has ended.
  Task<std::expected<std::optional<tds::Token>, TdsError>> next_token() {
    using Out = std::optional<tds::Token>;
    for (;;) {
      // The buffered bytes are tried first; another packet is read only when the reader needs
      // more.
      auto st = reader.next(reply);
      if (st == tds::ReadStatus::Done) co_return Out(std::move(reader.token()));
      if (st == tds::ReadStatus::Malformed) {
        broken = true;
        co_return fail<Out>(tds_errors::protocol(reader.error()));
      }
      // After the last packet, the reply has ended cleanly only if the reader sits between tokens
      // with nothing held; otherwise a token was cut off.
      if (reply_eom) {
        if (reader.between_tokens() && reply.held() == 0) {
          unread = false;
          co_return Out{};
        }
        broken = true;
        co_return fail<Out>(tds_errors::protocol("truncated token at end of message"));
      }
      auto p = co_await read_packet();
      if (!p) co_return fail<Out>(p.error());
      if (p->h.type != tds::kReply) {
        broken = true;
        co_return fail<Out>(tds_errors::protocol("unexpected packet type in reply"));
      }
      // reply is capped at kReplyQueueCap, so a single token larger than that breaks the session.
      if (!reply.append(p->payload)) {
        broken = true;
        co_return fail<Out>(tds_errors::protocol("token exceeds the size limit"));
      }
      if (p->h.status & tds::kStatusEom) reply_eom = true;
    }
  }

  // A new packet size applies to the next frame sent; transaction changes update the atomic that
  // in_transaction() and reusable() read.
  void note_env(const tds::EnvChange& e) {
    auto fx = tds::env_effect(e);
    if (fx.packet_size) packet_size = *fx.packet_size;
    if (fx.transaction) transaction = *fx.transaction;
  }

  // ---- set-up ----
  Task<std::expected<void, TdsError>> handshake_tls() {
    log::emit(log::Level::Info, kSessionLog, "Performing a TLS handshake");
    tds::TlsClientOptions o;
    o.trust_all = cfg.trust == TdsTrustPolicy::TrustAll;
    // The name checked against the certificate; "." becomes localhost here, just as it does when
    // dialling.
    o.host = cfg.host == "." ? "localhost" : cfg.host;
    o.ca_file = cfg.ca_file;
    if (o.trust_all) {
      log::emit(log::Level::Warn, kSessionLog, "Trusting the server certificate without validation.");
    } else {
      log::emit(log::Level::Info, kSessionLog, "Using default trust configuration.");
    }
    auto t = tds::TlsPipe::client(o);
    if (!t) co_return fail<void>(tds_errors::tls(t.error()));
    tls = std::move(*t);
    // Each round writes the pipe's output framed as PRELOGIN and feeds in the next server packet;
    // the 64-round cap bounds a server that never finishes.
    for (int rounds = 0; rounds < 64; ++rounds) {
      auto step = tls->handshake();
      tds::Bytes out = tls->take_output();
      if (!out.empty()) {
        tds::Bytes framed = tds::frame_message(tds::kPrelogin, out, packet_size);
        auto w = co_await write_raw(framed);
        if (!w) co_return fail<void>(tds_errors::tls(w.error().message));
      }
      if (step == tds::TlsPipe::Step::Done) {
        tls_active = true;
        // Anything the server sent past its last handshake packet is already TLS records.
        if (stream.available() > 0) {
          // Those bytes are decrypted and put back as plaintext, because from now on the queue
          // holds only plaintext.
          tls->feed(stream.unread());
          stream.clear();
          tls_plain.clear();
          if (!tls->read(tls_plain)) co_return fail<void>(tds_errors::tls(tls->error_text()));
          if (!stream.append(tls_plain)) co_return fail<void>(tds_errors::protocol("packet exceeds the size limit"));
        }
        log::emit(log::Level::Info, kSessionLog, "TLS handshake successful");
        co_return std::expected<void, TdsError>{};
      }
      if (step == tds::TlsPipe::Step::Failed) co_return fail<void>(tds_errors::tls(tls->error_text()));
      auto p = co_await read_packet();
      // A server that stops talking mid-handshake does not offer TLS.
      if (!p) co_return fail<void>(p.error().kind == TdsError::Kind::Io ? tds_errors::tls(p.error().message) : p.error());
      if (p->h.type != tds::kPrelogin && p->h.type != tds::kReply)
        co_return fail<void>(tds_errors::protocol("unexpected packet type during TLS handshake"));
      tls->feed(p->payload);
    }
    co_return fail<void>(tds_errors::tls("handshake did not complete"));
  }

  Task<std::expected<void, TdsError>> login() {
    // This SPN goes into the NTLM target-name pair, built from the dialled host and port.
    spn = fmt::format("MSSQLSvc/{}:{}", cfg.host == "." ? "localhost" : cfg.host, cfg.port);
    const auto kind = cfg.authentication.kind;
    tds::Prelogin pre;
    pre.encryption = static_cast<tds::Encryption>(cfg.encryption);
    pre.thread_id = static_cast<std::uint32_t>(::getpid());
    pre.mars = 0;
    if (kind == TdsAuthentication::Kind::EntraAccessToken) pre.fedauth_required = 1;
    auto w = co_await send(tds::kPrelogin, tds::encode_prelogin(pre));
    if (!w) co_return w;
    auto answer = co_await read_message(4096);
    if (!answer) co_return fail<void>(answer.error());
    auto server_pre = tds::decode_prelogin(*answer);
    if (!server_pre) co_return fail<void>(tds_errors::protocol("malformed PRELOGIN response"));

    // TLS is used unless both the configuration and the server say encryption is not supported.
    bool use_tls = cfg.encryption != TdsEncryptionLevel::NotSupported ||
                   server_pre->encryption != tds::Encryption::NotSupported;
    if (use_tls) {
      auto h = co_await handshake_tls();
      if (!h) co_return h;
    } else {
      log::emit(log::Level::Warn, kSessionLog,
                "TLS encryption is not enabled. All traffic including the login credentials are not encrypted.");
    }

    tds::Login7 l;
    // The login asks for the default packet size; only an ENVCHANGE changes it afterwards.
    l.packet_size = tds::kDefaultPacketSize;
    l.client_pid = static_cast<std::uint32_t>(::getpid());
    l.hostname = ntlm_workstation();
    l.app_name = std::string(kAppName);
    l.server_name = cfg.host;
    l.library_name = "lumvex-tds";
    l.database = cfg.database.value_or("");
    tds::Bytes negotiate;
    switch (kind) {
      case TdsAuthentication::Kind::SqlServerLogin:
        l.username = cfg.authentication.user;
        l.password = cfg.authentication.secret;
        break;
      case TdsAuthentication::Kind::WindowsNtlm:
        // The NEGOTIATE bytes are kept because the AUTHENTICATE message's MIC covers them.
        negotiate = ntlm::negotiate_message();
        l.sspi = negotiate;
        break;
      case TdsAuthentication::Kind::EntraAccessToken:
        l.fedauth_token = cfg.authentication.secret;
        l.fedauth_echo = server_pre->fedauth_required.value_or(0) != 0;
        break;
      case TdsAuthentication::Kind::None: break;
    }
    tds::Bytes rec = tds::encode_login7(l);
    w = co_await send(tds::kLogin7, rec);
    // The encoded record holds the password or token, so it is wiped whatever the send returned.
    secure_zero(rec.data(), rec.size());
    if (!w) co_return w;

    const bool ntlm_login = kind == TdsAuthentication::Kind::WindowsNtlm;
    tds::LoginReply reply;
    bool sspi_answered = false;
    begin_reply();
    for (;;) {
      auto t = co_await next_token();
      if (!t) co_return fail<void>(t.error());
      if (!*t) {
        // An NTLM login cannot continue if its reply ends with no challenge, no error and no
        // acknowledgement.
        if (ntlm_login && !sspi_answered && !reply.error && !reply.acked)
          co_return fail<void>(tds_errors::protocol("Never got SSPI token."));
        break;
      }
      if (!tds::note_login_token(**t, ntlm_login, reply)) co_return fail<void>(tds_errors::protocol("unexpected SSPI token"));
      if (auto* env = std::get_if<tds::EnvChange>(&**t)) note_env(*env);
      // At most one AUTHENTICATE is ever sent: note_login_token refuses a second SSPI token, and
      // sspi_answered guards this block.
      if (reply.challenge && !sspi_answered) {
        ntlm::Credentials c;
        c.domain = cfg.authentication.domain.value_or("");
        c.user = cfg.authentication.user;
        c.password = cfg.authentication.secret;
        c.workstation = ntlm_workstation();
        auto auth = ntlm::authenticate_message(negotiate, *reply.challenge, c, spn, ntlm::fresh_entropy());
        if (!auth) co_return fail<void>(tds_errors::protocol(auth.error()));
        log::emit(log::Level::Trace, kSessionLog, "sending NTLM authenticate message",
                  {{"sspi_response_len", std::to_string(auth->size())}});
        // The server's next reply follows the SSPI message.
        auto sw = co_await send(tds::kSspi, *auth);
        secure_zero(auth->data(), auth->size());
        if (!sw) co_return sw;
        sspi_answered = true;
        // Whatever remains of this reply is read first; then the next reply.
        while (true) {
          auto rest = co_await next_token();
          if (!rest) co_return fail<void>(rest.error());
          if (!*rest) break;
        }
        begin_reply();
      }
    }
    // Error is checked before route, and route before acknowledgement, so a server error outranks
    // a redirect.
    program = reply.program;
    if (reply.error) co_return fail<void>(tds_errors::server(*reply.error));
    if (reply.route) co_return fail<void>(tds_errors::routing(reply.route->first, reply.route->second));
    if (!reply.acked) co_return fail<void>(tds_errors::protocol("login was not acknowledged"));
    co_return std::expected<void, TdsError>{};
  }

  // ---- requests ----
  // Reads the reply of the request just sent. `row_limit` rows in, or a sink answering false,
  // or kept rows past `limits`, and ATTENTION stops the statement; the rest is drained.
  Task<std::expected<TdsBatchResult, TdsError>> read_results(std::size_t row_limit, const TdsRowSink* sink,
                                                             const TdsReadLimits& limits) {
    TdsBatchResult res;
    std::size_t rows = 0, kept_rows = 0, kept_bytes = 0;
    bool attn_acked = false;
    // Every exit from read_results, errors included, returns the phase to Idle, so run_attention
    // does nothing between requests.
    struct Idle {
      TdsSessionState* p;
      ~Idle() { p->phase = Phase::Idle; }
    } idle{this};
    // The reader clips values above max_value_bytes; a clipped row is never kept and marks the
    // result limited.
    reader.set_value_limit(limits.max_value_bytes);
    // Stopping marks the result stopped and sends a single ATTENTION; later rows and metadata
    // belong to the abandoned statement and are skipped.
    auto stop = [&]() -> Task<std::expected<void, TdsError>> {
      res.stopped = true;
      if (attn_sent) co_return std::expected<void, TdsError>{};
      co_return co_await send_attention();
    };
    for (;;) {
      auto t = co_await next_token();
      if (!t) co_return fail<TdsBatchResult>(t.error());
      if (!*t) break;
      auto& tok = **t;
      if (std::holds_alternative<tds::ColMetadata>(tok)) {
        if (attn_sent) continue;
        if (sink && sink->on_columns) sink->on_columns(reader.columns());
        res.sets.push_back(TdsResultSet{std::move(std::get<tds::ColMetadata>(tok).columns), {}});
      } else if (std::holds_alternative<tds::RowToken>(tok)) {
        if (attn_sent) continue;
        tds::Row& row = reader.row();
        bool go = true;
        // A sink handles rows itself and decides whether to continue. Without a sink, rows are
        // kept only once a COLMETADATA has opened a set.
        if (sink && sink->on_row) {
          go = sink->on_row(reader.columns(), row);
        } else if (!res.sets.empty()) {
          // Example: max_bytes is 1000 with 900 already kept, and a row has 120 wire bytes and two
          // values. It costs 120 + 2·sizeof(tds::Value), which exceeds the remaining 100, so it is
          // dropped, limited is set, and the statement stops. Subtracting from max_bytes cannot
          // underflow because kept_bytes never passes it.
          const std::size_t cost = row.wire_bytes + row.values.size() * sizeof(tds::Value);
          if (row.clipped || kept_rows >= limits.max_rows || cost > limits.max_bytes - kept_bytes) {
            res.limited = true;
            go = false;
          } else {
            res.sets.back().rows.push_back(std::move(row.values));
            ++kept_rows;
            kept_bytes += cost;
          }
        }
        // row_limit counts every row read, kept or not, and reaching it also stops the statement.
        if (++rows >= row_limit) go = false;
        if (!go) {
          auto a = co_await stop();
          if (!a) co_return fail<TdsBatchResult>(a.error());
        }
      } else if (auto* d = std::get_if<tds::Done>(&tok)) {
        // Once an ATTENTION is out, a DONE matters only as its acknowledgement.
        if (attn_sent) {
          if (d->status & tds::kDoneAttn) attn_acked = true;
          continue;
        }
        if (d->status & tds::kDoneCount) {
          // Only the last kKeptMessages counts are kept; the oldest is dropped and counted.
          if (res.counts.size() == kKeptMessages) {
            res.counts.erase(res.counts.begin());
            ++res.dropped_counts;
          }
          res.counts.push_back(d->row_count);
          // affected sums the counts, saturating at UINT64_MAX instead of wrapping.
          res.affected = d->row_count > UINT64_MAX - res.affected ? UINT64_MAX : res.affected + d->row_count;
        }
      } else if (auto* e = std::get_if<tds::ErrorToken>(&tok)) {
        // Only the first error is kept, and only if it arrived before any ATTENTION.
        if (!res.error && !attn_sent) res.error = e->m;
      } else if (auto* i = std::get_if<tds::InfoToken>(&tok)) {
        if (res.infos.size() == kKeptMessages) {
          res.infos.erase(res.infos.begin());
          ++res.dropped_infos;
        }
        res.infos.push_back(std::move(i->m));
      } else if (auto* env = std::get_if<tds::EnvChange>(&tok)) {
        note_env(*env);
      }
    }
    // Only an ATTENTION requested from outside sets cancelled; one sent because of a limit leaves
    // it false.
    res.cancelled = attn_external;
    // The acknowledgement of an ATTENTION may come in a reply of its own; everything up
    // to it is unread data of the abandoned statement.
    for (int guard = 0; attn_sent && !attn_acked && guard < 64; ++guard) {
      begin_reply();
      for (;;) {
        auto t = co_await next_token();
        if (!t) co_return fail<TdsBatchResult>(t.error());
        if (!*t) break;
        if (auto* d = std::get_if<tds::Done>(&**t); d && (d->status & tds::kDoneAttn)) attn_acked = true;
        if (auto* env = std::get_if<tds::EnvChange>(&**t)) note_env(*env);
      }
    }
    // If 64 replies pass without an acknowledgement, the stream position is unknown, so the
    // session is broken.
    if (attn_sent && !attn_acked) {
      broken = true;
      co_return fail<TdsBatchResult>(tds_errors::protocol("no acknowledgement of the cancel request"));
    }
    if (res.dropped_infos > 0 || res.dropped_counts > 0) {
      log::emit(log::Level::Info, kSessionLog, "only the last messages and row counts of the reply are kept",
                {{"dropped_messages", std::to_string(res.dropped_infos)},
                 {"dropped_counts", std::to_string(res.dropped_counts)},
                 {"kept", std::to_string(kKeptMessages)}});
    }
    co_return res;
  }
};

namespace {

// Tries each resolved address in turn. The socket is closed before every attempt so a failed
// connect leaves nothing open, and the last error is returned if all fail.
Task<std::expected<void, TdsError>> tcp_connect(tcp::socket& sock, const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(
        tds_errors::io(IoFailureKind::Uncategorized, "failed to lookup address information: " + ec.message()));
  }
  if (results.empty()) co_return std::unexpected(tds_errors::io(IoFailureKind::Other, "could not resolve to any address"));
  boost::system::error_code last;
  for (const auto& r : results) {
    boost::system::error_code close_ec;
    sock.close(close_ec);
    co_await sock.async_connect(r.endpoint(), asio::redirect_error(asio::use_awaitable, last));
    if (!last) {
      boost::system::error_code nd;
      // Disables Nagle's algorithm; an error from setting the option is ignored.
      sock.set_option(tcp::no_delay(true), nd);
      co_return std::expected<void, TdsError>{};
    }
  }
  co_return std::unexpected(from_ec(last));
}

}  // namespace

TdsSession::TdsSession(std::shared_ptr<Impl> p) : p_(std::move(p)) {}

TdsSession::~TdsSession() {
  // A request still running on the strand holds the state; closing the socket there ends it.
  if (p_ && p_.use_count() > 1) {
    // The posted task holds its own reference, so the state lives until the close runs on the
    // strand.
    asio::post(p_->strand, [p = p_] {
      boost::system::error_code ec;
      p->sock.close(ec);
    });
  }
}

Task<TdsSession::Result> TdsSession::open(asio::any_io_executor ex, TdsSessionConfig config,
                                          std::chrono::steady_clock::time_point deadline, bool* tcp_failed) {
  auto p = std::make_shared<Impl>(ex);
  p->cfg = std::move(config);
  // The set-up runs on the session's strand with its timer, like every later request; it owns
  // what it uses, so an abandoned open ends cleanly.
  auto attempt = [](std::shared_ptr<Impl> p, std::chrono::steady_clock::time_point deadline)
      -> Task<std::optional<std::expected<void, TdsError>>> {
    auto run = [](std::shared_ptr<Impl> p) -> Task<std::expected<void, TdsError>> {
      std::string dial = p->cfg.host == "." ? std::string("localhost") : p->cfg.host;
      auto c = co_await tcp_connect(p->sock, dial, p->cfg.port);
      if (!c) co_return c;
      p->tcp_done = true;
      co_return co_await p->login();
    };
    asio::steady_timer timer(p->strand, deadline);
    // Connect-and-login races the deadline timer. When the timer wins, the other branch is
    // cancelled and the socket closed, and nullopt reports the timeout.
    auto outcome = co_await (run(p) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      boost::system::error_code ec;
      p->sock.close(ec);
      co_return std::nullopt;
    }
    co_return std::move(std::get<0>(outcome));
  };
  auto op = attempt(p, deadline);
  auto outcome = co_await on_strand(p->strand, std::move(op));
  // Reported even on timeout, so the caller can tell an unreachable server from a failed login.
  if (tcp_failed) *tcp_failed = !p->tcp_done;
  if (!outcome) {
    co_return std::unexpected(tds_errors::io(IoFailureKind::TimedOut, "connection timed out"));
  }
  auto& r = *outcome;
  if (!r) {
    // A failed set-up is closed on the strand, like every other socket step.
    auto close = [](std::shared_ptr<Impl> p) -> Task<void> {
      boost::system::error_code ec;
      p->sock.close(ec);
      co_return;
    };
    co_await on_strand(p->strand, close(p));
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::unique_ptr<TdsSession>(new TdsSession(std::move(p)));
}

namespace {

using State = std::shared_ptr<TdsSessionState>;

Task<std::expected<TdsBatchResult, TdsError>> run_batch(State p, std::string sql, std::size_t row_limit,
                                                         const TdsRowSink* sink, TdsReadLimits limits) {
  // A broken session refuses the request before anything is written.
  if (p->broken) co_return std::unexpected(tds_errors::io(IoFailureKind::NotConnected, "session is broken"));
  tds::Writer w;
  // Every request carries the current transaction descriptor, which is 0 outside a transaction.
  tds::write_all_headers(w, p->transaction);
  w.utf16(sql);
  p->used = true;
  auto s = co_await p->send_request(tds::kSqlBatch, w.out);
  if (!s) co_return std::unexpected(s.error());
  // A row_limit of 0 means no limit.
  co_return co_await p->read_results(row_limit == 0 ? SIZE_MAX : row_limit, sink, limits);
}

Task<std::expected<TdsBatchResult, TdsError>> run_execute_sql(State p, std::string sql,
                                                               std::vector<TdsParameter> params,
                                                               const TdsRowSink* sink, TdsReadLimits limits) {
  if (p->broken) co_return std::unexpected(tds_errors::io(IoFailureKind::NotConnected, "session is broken"));
  tds::Writer w;
  tds::write_all_headers(w, p->transaction);
  // 0xFFFF in place of a name length announces a procedure given by number.
  w.le16(0xFFFF);
  w.le16(10);  // sp_executesql
  w.le16(0);   // option flags
  auto param = [&](std::string_view name, const TdsParameter& v) {
    w.b_varchar(name);
    w.u8(0);  // status: input
    tds::write_type_info(w, v.type);
    tds::write_value(w, v.type, v.value);
  };
  // The statement goes first, then the declaration list, then each value named @P1, @P2 and so on.
  // For example, two parameters give "@P1 nvarchar(max),@P2 int".
  param("", TdsParameter::nvarchar(std::move(sql)));
  if (!params.empty()) {
    std::string decl;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) decl += ",";
      decl += fmt::format("@P{} {}", i + 1, params[i].declaration);
    }
    param("", TdsParameter::nvarchar(std::move(decl)));
    for (std::size_t i = 0; i < params.size(); ++i) param(fmt::format("@P{}", i + 1), params[i]);
  }
  p->used = true;
  auto s = co_await p->send_request(tds::kRpc, w.out);
  if (!s) co_return std::unexpected(s.error());
  co_return co_await p->read_results(SIZE_MAX, sink, limits);
}

Task<std::expected<void, TdsError>> run_validate(State p) {
  if (p->broken) co_return std::unexpected(tds_errors::io(IoFailureKind::NotConnected, "session is broken"));
  tds::Writer w;
  tds::write_all_headers(w, p->transaction);
  w.utf16("SELECT 1");
  // The server resets a session that has run requests before this probe; used is cleared only
  // after the probe succeeds.
  auto s = co_await p->send_request(tds::kSqlBatch, w.out, p->used ? tds::kStatusResetConnection : 0);
  if (!s) co_return std::unexpected(s.error());
  const TdsReadLimits limits;
  auto r = co_await p->read_results(SIZE_MAX, nullptr, limits);
  if (!r) co_return std::unexpected(r.error());
  if (r->error) co_return std::unexpected(tds_errors::server(*r->error));
  p->used = false;
  co_return std::expected<void, TdsError>{};
}

Task<void> run_attention(State p) {
  using Phase = TdsSessionState::Phase;
  // At most one ATTENTION is sent per request, and only while a request is running; any further
  // calls do nothing.
  if (p->broken || p->phase == Phase::Idle || p->attn_sent || p->attn_wanted) co_return;
  p->attn_external = true;
  // The request is still going out: its sender follows it with the ATTENTION.
  if (p->phase == Phase::Sending) {
    p->attn_wanted = true;
    co_return;
  }
  auto a = co_await p->send_attention();
  if (a) co_return;
  // No acknowledgement will come: the reader must not wait for one.
  p->broken = true;
  boost::system::error_code ec;
  // Closing the socket ends the reader's pending read with an error.
  p->sock.close(ec);
}

// Errors from shutdown and close are ignored.
Task<void> run_close(State p) {
  boost::system::error_code ec;
  p->sock.shutdown(tcp::socket::shutdown_both, ec);
  p->sock.close(ec);
  co_return;
}

}  // namespace

// The texts are copied: the request runs on the strand as a task of its own.
Task<std::expected<TdsBatchResult, TdsError>> TdsSession::batch(std::string_view sql, std::size_t row_limit,
                                                                const TdsRowSink* sink, TdsReadLimits limits) {
  auto op = run_batch(p_, std::string(sql), row_limit, sink, limits);
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<std::expected<TdsBatchResult, TdsError>> TdsSession::execute_sql(
    std::string_view sql, const std::vector<std::optional<std::string>>& params, TdsReadLimits limits,
    const TdsRowSink* sink) {
  std::vector<TdsParameter> typed;
  typed.reserve(params.size());
  // Each text parameter is sent as nvarchar(max), with an empty optional sent as NULL.
  for (const auto& v : params) typed.push_back(TdsParameter::nvarchar(v));
  auto op = run_execute_sql(p_, std::string(sql), std::move(typed), sink, limits);
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<std::expected<TdsBatchResult, TdsError>> TdsSession::execute_sql(std::string_view sql,
                                                                      std::vector<TdsParameter> params,
                                                                      TdsReadLimits limits, const TdsRowSink* sink) {
  auto op = run_execute_sql(p_, std::string(sql), std::move(params), sink, limits);
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<std::expected<void, TdsError>> TdsSession::validate() {
  auto op = run_validate(p_);
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<bool> TdsSession::ping() {
  // A full round trip, which also resets the connection if it was used.
  auto r = co_await validate();
  co_return r.has_value();
}

Task<std::expected<void, async::PoolError>> TdsSession::check() {
  auto r = co_await validate();
  if (r) co_return std::expected<void, async::PoolError>{};
  std::string text = r.error().full_text;
  // A failed check wraps the TdsError in a Connect pool error, together with its full text.
  co_return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, std::move(text), r.error()});
}

// Reusable only when the session is neither broken nor discarded, no reply was left part-way, and
// no transaction is open.
bool TdsSession::reusable() const { return !broken() && !p_->unread && p_->transaction == 0; }

Task<void> TdsSession::close() {
  auto op = run_close(p_);
  co_await on_strand(p_->strand, std::move(op));
}

Task<void> TdsSession::attention() {
  auto op = run_attention(p_);
  co_await on_strand(p_->strand, std::move(op));
}

TdsAttention TdsSession::attention_handle() const {
  TdsAttention a;
  // The handle holds the state weakly, so it never keeps a closed session alive and does nothing
  // once the state is gone.
  a.target_ = p_;
  return a;
}

Task<void> TdsAttention::send() const {
  auto p = target_.lock();
  if (!p) co_return;
  auto op = run_attention(p);
  co_await on_strand(p->strand, std::move(op));
}

bool TdsSession::in_transaction() const { return p_->transaction != 0; }
// A discarded session reports broken() but keeps its socket, and run_attention can still send
// through it.
void TdsSession::discard() { p_->discarded = true; }
bool TdsSession::broken() const { return p_->broken || p_->discarded; }
std::uint64_t TdsSession::transaction_descriptor() const { return p_->transaction; }
const std::string& TdsSession::server_program() const { return p_->program; }

}  // namespace lumvex::mssql
