#include "tds/session.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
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
#include "tds/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace lumvex::mssql {

namespace {
constexpr std::string_view kSessionLog = "lumvexdb_driver_mssql::tds";
constexpr std::string_view kAppName = "lumvexdb";
// One token may not hold more than this much unread data.
constexpr std::size_t kMaxTokenBytes = 256u << 20;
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
TdsParameter TdsParameter::decimal(std::optional<tds::Decimal> v, std::uint8_t precision, std::uint8_t scale) {
  // The wire carries only the digits, so the value is brought to the declared scale; a finer
  // value keeps its own scale rather than being read ten or more times too large.
  if (v && v->scale < scale) {
    for (auto k = v->scale; k < scale; ++k) v->magnitude *= 10;
    v->scale = scale;
  }
  if (v) scale = v->scale;
  precision = std::clamp<std::uint8_t>(std::max(precision, scale), 1, 38);
  scale = std::min(scale, precision);
  TdsParameter p = typed_parameter(tds::kDecimalN, 17, value_or_null(std::move(v)),
                                   fmt::format("decimal({},{})", precision, scale));
  p.type.precision = precision;
  p.type.scale = scale;
  return p;
}

namespace {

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

template <class T>
Task<T> on_strand(asio::strand<asio::any_io_executor>& strand, Task<T> op) {
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace

std::string ntlm_workstation() {
  const char* c = std::getenv("COMPUTERNAME");
  return c && *c ? std::string(c) : std::string("LUMVEXDB");
}

struct TdsSession::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  // Every request, cancel and close runs here, so a cancel sent from another thread never
  // touches the socket or the TLS state while the reader does.
  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;
  TdsSessionConfig cfg;
  std::unique_ptr<tds::TlsPipe> tls;
  bool tls_active = false;  // records travel raw on the stream
  tds::Bytes in;            // stream bytes (plaintext) not yet consumed
  std::size_t in_head = 0;
  std::uint32_t packet_size = tds::kDefaultPacketSize;
  std::uint64_t transaction = 0;
  bool broken = false;
  bool used = false;
  bool unread = false;  // a reply was left part-way
  bool in_request = false;     // a request was sent and its reply is being read
  bool attn_external = false;  // an ATTENTION was sent from outside the request
  std::string program;
  std::string spn;

  std::size_t avail() const { return in.size() - in_head; }

  // A step taken off the strand could race the reader; it breaks the session instead.
  bool off_strand() {
    if (strand.running_in_this_thread()) return false;
    broken = true;
    return true;
  }

  Task<std::expected<void, TdsError>> fill() {
    if (off_strand()) co_return fail<void>(tds_errors::protocol("session used outside its strand"));
    std::array<std::uint8_t, 16384> buf;
    boost::system::error_code ec;
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      broken = true;
      co_return fail<void>(from_ec(ec));
    }
    if (in_head > 0 && in_head == in.size()) {
      in.clear();
      in_head = 0;
    } else if (in_head > (1u << 20)) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_head));
      in_head = 0;
    }
    if (tls_active) {
      tls->feed(std::span(buf.data(), n));
      if (!tls->read(in)) {
        broken = true;
        co_return fail<void>(tds_errors::tls(tls->error_text()));
      }
    } else {
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return std::expected<void, TdsError>{};
  }

  struct Packet {
    tds::PacketHeader h;
    std::span<const std::uint8_t> payload;  // valid until the next read
  };

  Task<std::expected<Packet, TdsError>> read_packet() {
    while (avail() < tds::kHeaderSize) {
      auto r = co_await fill();
      if (!r) co_return fail<Packet>(r.error());
    }
    auto h = tds::parse_header(std::span(in).subspan(in_head, tds::kHeaderSize));
    // Servers only send replies (and PRELOGIN-framed handshake records) within the packet size.
    if (h && ((h->type != tds::kReply && h->type != tds::kPrelogin) || (h->status & 0xE0) ||
              h->length > std::max<std::uint32_t>(packet_size, tds::kDefaultPacketSize))) {
      h.reset();
    }
    if (!h) {
      broken = true;
      co_return fail<Packet>(tds_errors::protocol("invalid packet header"));
    }
    while (avail() < h->length) {
      auto r = co_await fill();
      if (!r) co_return fail<Packet>(r.error());
    }
    Packet p{*h, std::span(in).subspan(in_head + tds::kHeaderSize, h->length - tds::kHeaderSize)};
    in_head += h->length;
    co_return p;
  }

  Task<std::expected<void, TdsError>> write_raw(std::span<const std::uint8_t> b) {
    if (off_strand()) co_return fail<void>(tds_errors::protocol("session used outside its strand"));
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      broken = true;
      co_return fail<void>(from_ec(ec));
    }
    co_return std::expected<void, TdsError>{};
  }

  Task<std::expected<void, TdsError>> send(std::uint8_t type, std::span<const std::uint8_t> payload,
                                           std::uint8_t status = 0) {
    if (off_strand()) co_return fail<void>(tds_errors::protocol("session used outside its strand"));
    tds::Bytes framed = tds::frame_message(type, payload, packet_size, status);
    if (tls_active) {
      bool ok = tls->write(framed);
      if (type == tds::kLogin7 || type == tds::kSspi) secure_zero(framed.data(), framed.size());
      if (!ok) {
        broken = true;
        co_return fail<void>(tds_errors::tls(tls->error_text()));
      }
      tds::Bytes out = tls->take_output();
      co_return co_await write_raw(out);
    }
    auto r = co_await write_raw(framed);
    if (type == tds::kLogin7 || type == tds::kSspi) secure_zero(framed.data(), framed.size());
    co_return r;
  }

  // Reads one whole message (used for PRELOGIN answers, which are small).
  Task<std::expected<tds::Bytes, TdsError>> read_message(std::size_t cap) {
    tds::Bytes msg;
    for (;;) {
      auto p = co_await read_packet();
      if (!p) co_return fail<tds::Bytes>(p.error());
      if (p->h.type != tds::kReply && p->h.type != tds::kPrelogin)
        co_return fail<tds::Bytes>(tds_errors::protocol("unexpected packet type"));
      msg.insert(msg.end(), p->payload.begin(), p->payload.end());
      if (msg.size() > cap) co_return fail<tds::Bytes>(tds_errors::protocol("message too large"));
      if (p->h.status & tds::kStatusEom) co_return msg;
    }
  }

  // ---- token reading ----
  tds::Bytes msg;
  std::size_t msg_head = 0;
  bool msg_eom = true;
  std::vector<tds::ColumnDesc> columns;

  void begin_reply() {
    msg.clear();
    msg_head = 0;
    msg_eom = false;
    unread = true;
  }

  // The next token of the current reply; nullopt-equivalent when the reply has ended.
  Task<std::expected<std::optional<tds::Token>, TdsError>> next_token() {
    for (;;) {
      if (msg_head < msg.size()) {
        tds::Token t;
        auto r = tds::parse_token(std::span(msg).subspan(msg_head), columns, t);
        if (r.status == tds::ParseStatus::Ok) {
          msg_head += r.consumed;
          co_return std::optional<tds::Token>(std::move(t));
        }
        if (r.status == tds::ParseStatus::Malformed) {
          broken = true;
          co_return fail<std::optional<tds::Token>>(tds_errors::protocol(r.error));
        }
        if (msg_eom) {
          broken = true;
          co_return fail<std::optional<tds::Token>>(tds_errors::protocol("truncated token at end of message"));
        }
        if (msg.size() - msg_head > kMaxTokenBytes) {
          broken = true;
          co_return fail<std::optional<tds::Token>>(tds_errors::protocol("token exceeds the size limit"));
        }
      } else if (msg_eom) {
        unread = false;
        co_return std::optional<tds::Token>{};
      }
      auto p = co_await read_packet();
      if (!p) co_return fail<std::optional<tds::Token>>(p.error());
      if (p->h.type != tds::kReply) {
        broken = true;
        co_return fail<std::optional<tds::Token>>(tds_errors::protocol("unexpected packet type in reply"));
      }
      if (msg_head > 0 && (msg_head == msg.size() || msg_head > (1u << 16))) {
        msg.erase(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(msg_head));
        msg_head = 0;
      }
      msg.insert(msg.end(), p->payload.begin(), p->payload.end());
      if (p->h.status & tds::kStatusEom) msg_eom = true;
    }
  }

  void note_env(const tds::EnvChange& e) {
    auto le64 = [](const tds::Bytes& b) {
      std::uint64_t v = 0;
      for (std::size_t i = std::min<std::size_t>(b.size(), 8); i-- > 0;) v = (v << 8) | b[i];
      return v;
    };
    switch (e.type) {
      case 4: {
        unsigned v = 0;
        for (char c : e.new_text) {
          if (c < '0' || c > '9') return;
          v = v * 10 + static_cast<unsigned>(c - '0');
          if (v > tds::kMaxPacketSize) return;
        }
        if (v >= 512) packet_size = v;
        break;
      }
      case 8: transaction = le64(e.new_bytes); break;
      case 9: case 10: transaction = 0; break;
      default: break;
    }
  }

  // ---- set-up ----
  Task<std::expected<void, TdsError>> handshake_tls() {
    log::emit(log::Level::Info, kSessionLog, "Performing a TLS handshake");
    tds::TlsClientOptions o;
    o.trust_all = cfg.trust == TdsTrustPolicy::TrustAll;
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
        if (avail() > 0) {
          tls->feed(std::span(in).subspan(in_head));
          in.clear();
          in_head = 0;
          if (!tls->read(in)) co_return fail<void>(tds_errors::tls(tls->error_text()));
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
    secure_zero(rec.data(), rec.size());
    if (!w) co_return w;

    std::optional<tds::ServerMessage> error;
    std::optional<TdsError> redirect;
    bool acked = false;
    bool sspi_answered = false;
    begin_reply();
    for (;;) {
      auto t = co_await next_token();
      if (!t) co_return fail<void>(t.error());
      if (!*t) {
        if (kind == TdsAuthentication::Kind::WindowsNtlm && !sspi_answered && !error && !acked)
          co_return fail<void>(tds_errors::protocol("Never got SSPI token."));
        break;
      }
      auto& tok = **t;
      if (auto* e = std::get_if<tds::ErrorToken>(&tok)) {
        if (!error) error = e->m;
      } else if (auto* a = std::get_if<tds::LoginAck>(&tok)) {
        acked = true;
        program = a->prog_name;
      } else if (auto* env = std::get_if<tds::EnvChange>(&tok)) {
        if (env->type == 20) redirect = tds_errors::routing(env->routing_host, env->routing_port);
        note_env(*env);
      } else if (auto* s = std::get_if<tds::Sspi>(&tok)) {
        if (kind != TdsAuthentication::Kind::WindowsNtlm || sspi_answered)
          co_return fail<void>(tds_errors::protocol("unexpected SSPI token"));
        ntlm::Credentials c;
        c.domain = cfg.authentication.domain.value_or("");
        c.user = cfg.authentication.user;
        c.password = cfg.authentication.secret;
        c.workstation = ntlm_workstation();
        auto auth = ntlm::authenticate_message(negotiate, s->data, c, spn, ntlm::fresh_entropy());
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
      } else if (auto* d = std::get_if<tds::Done>(&tok)) {
        if (!(d->status & tds::kDoneMore)) {
          // Final DONE: drain nothing else.
        }
      }
    }
    if (error) co_return fail<void>(tds_errors::server(*error));
    if (redirect) co_return fail<void>(*redirect);
    if (!acked) co_return fail<void>(tds_errors::protocol("login was not acknowledged"));
    co_return std::expected<void, TdsError>{};
  }

  // ---- requests ----
  Task<std::expected<TdsBatchResult, TdsError>> read_results(std::size_t limit, const TdsRowSink* sink) {
    TdsBatchResult res;
    std::size_t rows = 0;
    bool attention_sent = false;
    bool attn_acked = false;
    struct Idle {
      Impl* p;
      ~Idle() { p->in_request = false; }
    } idle{this};
    in_request = true;
    attn_external = false;
    for (;;) {
      auto t = co_await next_token();
      if (!t) co_return fail<TdsBatchResult>(t.error());
      if (!*t) break;
      if (attn_external && !attention_sent) {
        attention_sent = true;
        res.cancelled = true;
      }
      auto& tok = **t;
      if (auto* md = std::get_if<tds::ColMetadata>(&tok)) {
        if (attention_sent) continue;
        if (sink && sink->on_columns) sink->on_columns(columns);
        res.sets.push_back(TdsResultSet{std::move(md->columns), {}});
      } else if (auto* row = std::get_if<tds::RowToken>(&tok)) {
        if (attention_sent) continue;
        if (sink && sink->on_row) {
          sink->on_row(columns, row->values);
        } else if (!res.sets.empty()) {
          res.sets.back().rows.push_back(std::move(row->values));
        }
        if (++rows >= limit) {
          const std::span<const std::uint8_t> no_payload;
          auto a = co_await send(tds::kAttention, no_payload);
          if (!a) co_return fail<TdsBatchResult>(a.error());
          attention_sent = true;
          res.cancelled = true;
        }
      } else if (auto* d = std::get_if<tds::Done>(&tok)) {
        if (attention_sent) {
          if (d->status & tds::kDoneAttn) attn_acked = true;
          continue;
        }
        if (d->status & tds::kDoneCount) res.counts.push_back(d->row_count);
      } else if (auto* e = std::get_if<tds::ErrorToken>(&tok)) {
        if (!res.error && !attention_sent) res.error = e->m;
      } else if (auto* i = std::get_if<tds::InfoToken>(&tok)) {
        res.infos.push_back(i->m);
      } else if (auto* env = std::get_if<tds::EnvChange>(&tok)) {
        note_env(*env);
      }
    }
    if (attn_external && !attention_sent) {
      attention_sent = true;
      res.cancelled = true;
    }
    // The acknowledgement of an ATTENTION may come in a reply of its own; everything up
    // to it is unread data of the abandoned statement.
    for (int guard = 0; attention_sent && !attn_acked && guard < 64; ++guard) {
      begin_reply();
      for (;;) {
        auto t = co_await next_token();
        if (!t) co_return fail<TdsBatchResult>(t.error());
        if (!*t) break;
        if (auto* d = std::get_if<tds::Done>(&**t); d && (d->status & tds::kDoneAttn)) attn_acked = true;
        if (auto* env = std::get_if<tds::EnvChange>(&**t)) note_env(*env);
      }
    }
    if (attention_sent && !attn_acked) {
      broken = true;
      co_return fail<TdsBatchResult>(tds_errors::protocol("no acknowledgement of the cancel request"));
    }
    co_return res;
  }
};

namespace {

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
      sock.set_option(tcp::no_delay(true), nd);
      co_return std::expected<void, TdsError>{};
    }
  }
  co_return std::unexpected(from_ec(last));
}

}  // namespace

TdsSession::TdsSession(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
TdsSession::~TdsSession() = default;

Task<TdsSession::Result> TdsSession::open(asio::any_io_executor ex, TdsSessionConfig config,
                                          std::chrono::steady_clock::time_point deadline, bool* tcp_failed) {
  auto impl = std::make_unique<Impl>(ex);
  impl->cfg = std::move(config);
  Impl* p = impl.get();
  bool tcp_done = false;
  // The set-up runs on the session's strand with its timer, like every later request.
  auto attempt = [p, &tcp_done, deadline]() -> Task<std::optional<std::expected<void, TdsError>>> {
    auto run = [p, &tcp_done]() -> Task<std::expected<void, TdsError>> {
      std::string dial = p->cfg.host == "." ? std::string("localhost") : p->cfg.host;
      auto c = co_await tcp_connect(p->sock, dial, p->cfg.port);
      if (!c) co_return c;
      tcp_done = true;
      co_return co_await p->login();
    };
    asio::steady_timer timer(p->strand, deadline);
    auto outcome = co_await (run() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  };
  auto op = attempt();
  auto outcome = co_await on_strand(p->strand, std::move(op));
  if (tcp_failed) *tcp_failed = !tcp_done;
  if (!outcome) {
    co_return std::unexpected(tds_errors::io(IoFailureKind::TimedOut, "connection timed out"));
  }
  auto& r = *outcome;
  if (!r) {
    boost::system::error_code ec;
    p->sock.close(ec);
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::unique_ptr<TdsSession>(new TdsSession(std::move(impl)));
}

namespace {

Task<std::expected<TdsBatchResult, TdsError>> run_batch(TdsSession::Impl& p, std::string sql, std::size_t row_limit,
                                                         const TdsRowSink* sink) {
  if (p.broken) co_return std::unexpected(tds_errors::io(IoFailureKind::NotConnected, "session is broken"));
  tds::Writer w;
  tds::write_all_headers(w, p.transaction);
  w.utf16(sql);
  p.used = true;
  auto s = co_await p.send(tds::kSqlBatch, w.out);
  if (!s) co_return std::unexpected(s.error());
  p.begin_reply();
  co_return co_await p.read_results(row_limit == 0 ? SIZE_MAX : row_limit, sink);
}

Task<std::expected<TdsBatchResult, TdsError>> run_execute_sql(TdsSession::Impl& p, std::string sql,
                                                               std::vector<TdsParameter> params) {
  if (p.broken) co_return std::unexpected(tds_errors::io(IoFailureKind::NotConnected, "session is broken"));
  tds::Writer w;
  tds::write_all_headers(w, p.transaction);
  w.le16(0xFFFF);
  w.le16(10);  // sp_executesql
  w.le16(0);   // option flags
  auto param = [&](std::string_view name, const TdsParameter& v) {
    w.b_varchar(name);
    w.u8(0);  // status: input
    tds::write_type_info(w, v.type);
    tds::write_value(w, v.type, v.value);
  };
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
  p.used = true;
  auto s = co_await p.send(tds::kRpc, w.out);
  if (!s) co_return std::unexpected(s.error());
  p.begin_reply();
  co_return co_await p.read_results(SIZE_MAX, nullptr);
}

Task<std::expected<void, TdsError>> run_validate(TdsSession::Impl& p) {
  if (p.broken) co_return std::unexpected(tds_errors::io(IoFailureKind::NotConnected, "session is broken"));
  tds::Writer w;
  tds::write_all_headers(w, p.transaction);
  w.utf16("SELECT 1");
  auto s = co_await p.send(tds::kSqlBatch, w.out, p.used ? tds::kStatusResetConnection : 0);
  if (!s) co_return std::unexpected(s.error());
  p.begin_reply();
  auto r = co_await p.read_results(SIZE_MAX, nullptr);
  if (!r) co_return std::unexpected(r.error());
  if (r->error) co_return std::unexpected(tds_errors::server(*r->error));
  p.used = false;
  co_return std::expected<void, TdsError>{};
}

Task<void> run_attention(TdsSession::Impl& p) {
  if (p.broken || !p.in_request || p.attn_external) co_return;
  p.attn_external = true;
  const std::span<const std::uint8_t> no_payload;
  auto a = co_await p.send(tds::kAttention, no_payload);
  if (a) co_return;
  // No acknowledgement will come: the reader must not wait for one.
  p.broken = true;
  boost::system::error_code ec;
  p.sock.close(ec);
}

Task<void> run_close(TdsSession::Impl& p) {
  boost::system::error_code ec;
  p.sock.shutdown(tcp::socket::shutdown_both, ec);
  p.sock.close(ec);
  co_return;
}

}  // namespace

// The texts are copied: the request runs on the strand as a task of its own.
Task<std::expected<TdsBatchResult, TdsError>> TdsSession::batch(std::string_view sql, std::size_t row_limit,
                                                                const TdsRowSink* sink) {
  auto op = run_batch(*p_, std::string(sql), row_limit, sink);
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<std::expected<TdsBatchResult, TdsError>> TdsSession::execute_sql(
    std::string_view sql, const std::vector<std::optional<std::string>>& params) {
  std::vector<TdsParameter> typed;
  typed.reserve(params.size());
  for (const auto& v : params) typed.push_back(TdsParameter::nvarchar(v));
  auto op = run_execute_sql(*p_, std::string(sql), std::move(typed));
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<std::expected<TdsBatchResult, TdsError>> TdsSession::execute_sql(std::string_view sql,
                                                                      std::vector<TdsParameter> params) {
  auto op = run_execute_sql(*p_, std::string(sql), std::move(params));
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<std::expected<void, TdsError>> TdsSession::validate() {
  auto op = run_validate(*p_);
  co_return co_await on_strand(p_->strand, std::move(op));
}

Task<bool> TdsSession::ping() {
  auto r = co_await validate();
  co_return r.has_value();
}

Task<std::expected<void, async::PoolError>> TdsSession::check() {
  auto r = co_await validate();
  if (r) co_return std::expected<void, async::PoolError>{};
  std::string text = r.error().full_text;
  co_return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, std::move(text), r.error()});
}

bool TdsSession::reusable() const { return !p_->broken && !p_->unread && p_->transaction == 0; }

Task<void> TdsSession::close() {
  auto op = run_close(*p_);
  co_await on_strand(p_->strand, std::move(op));
}

Task<void> TdsSession::attention() {
  auto op = run_attention(*p_);
  co_await on_strand(p_->strand, std::move(op));
}

bool TdsSession::in_transaction() const { return p_->transaction != 0; }
void TdsSession::discard() { p_->broken = true; }
bool TdsSession::broken() const { return p_->broken; }
std::uint64_t TdsSession::transaction_descriptor() const { return p_->transaction; }
const std::string& TdsSession::server_program() const { return p_->program; }

}  // namespace lumvex::mssql
