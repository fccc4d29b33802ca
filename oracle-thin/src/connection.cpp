/*
 * Opens, uses and closes thin protocol sessions through Boost.Asio coroutines.
 * thin_connection_connect opens TCP or TLS and drives ConnectFlow by sending each step's packets
 * and feeding back each reply. It then builds the shared session state from the negotiated
 * results. thin_connection_run and thin_connection_close both hold the session mutex, so
 * statements and closing do not overlap on one transport. Closing sends a logoff when the session
 * is ready, then hands the transport to a detached coroutine that drains it after the lock is
 * released.
 */
#include "lumvex/oracle_thin/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>

#include "lumvex/core/async/channel.hpp"
#include "lumvex/oracle_thin/connect_flow.hpp"
#include "lumvex/oracle_thin/connection_session.hpp"
#include "lumvex/oracle_thin/packet.hpp"
#include "lumvex/oracle_thin/transport/stream.hpp"
#include "lumvex/oracle_thin/transport/tls.hpp"

namespace lumvex::oracle_thin {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Completion token that delivers the error code alongside the result instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Both a clean close and a TLS peer closing without close_notify count as end of stream.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Plain TCP or TLS over TCP, behind the byte-stream interface.
class AsioStream final : public ByteStream {
 public:
  // Exactly one of tcp_ and tls_ is set: this constructor fills tcp_, and the TLS one fills ctx_
  // and tls_.
  explicit AsioStream(tcp::socket s) : tcp_(std::make_unique<tcp::socket>(std::move(s))) {}
  // ctx_ is declared before tls_, so it is built first and destroyed last, outliving the stream
  // that refers to it.
  AsioStream(tcp::socket s, std::unique_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), tls_(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(s), *ctx_)) {}

  // The TCP socket under either form, used for shutdown, draining and closing.
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *tcp_; }
  asio::ssl::stream<tcp::socket>* tls() { return tls_.get(); }

  Task<ThinResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto buf = asio::buffer(into.data(), into.size());
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(buf, kTuple) : co_await tcp_->async_read_some(buf, kTuple);
    // End of stream is reported as a zero-byte read rather than as an error.
    if (ec && is_end_of_stream(ec)) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ThinError::io(ec.message()));
    co_return n;
  }
  Task<ThinResult<std::size_t>> write_some(ByteView from) override {
    auto buf = asio::buffer(from.data(), from.size());
    auto [ec, n] = tls_ ? co_await tls_->async_write_some(buf, kTuple) : co_await tcp_->async_write_some(buf, kTuple);
    if (ec) co_return std::unexpected(ThinError::io(ec.message()));
    co_return n;
  }

  // Ends the session politely, then reads and drops what the peer still sends until it closes
  // or the time is up.
  Task<void> shutdown_and_drain(std::chrono::milliseconds budget) {
    // A single timer bounds the TLS close and the drain together.
    asio::steady_timer timer(lowest().get_executor());
    timer.expires_after(budget);
    if (tls_) {
      auto shut = tls_->async_shutdown(kTuple);
      // Whichever finishes first wins, and the || operator cancels the other.
      co_await (std::move(shut) || timer.async_wait(kTuple));
      // Clears OpenSSL errors left on this thread's queue by the shutdown.
      ERR_clear_error();
    }
    boost::system::error_code ec;
    // Half-closes the sending side so the peer sees the end while reads go on; errors are ignored.
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    std::uint8_t scratch[4096];
    while (lowest().is_open() && timer.expiry() > std::chrono::steady_clock::now()) {
      auto read = lowest().async_read_some(asio::buffer(scratch), kTuple);
      auto got = co_await (std::move(read) || timer.async_wait(kTuple));
      // Index 1 means the timer fired first.
      if (got.index() == 1) break;
      auto [rec, n] = std::get<0>(got);
      if (rec || n == 0) break;
    }
    lowest().close(ec);
  }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  std::unique_ptr<tcp::socket> tcp_;
};

// Tries the resolved endpoints in order, then turns off Nagle's algorithm, ignoring a failure to
// do so.
Task<ThinResult<tcp::socket>> open_tcp(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return std::unexpected(ThinError::io("could not resolve " + host + ": " + rec.message()));
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return std::unexpected(ThinError::io(cec.message()));
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// For TLS the context comes from the built config. The name passed to the session setup is
// server_name when set and the host otherwise.
Task<ThinResult<std::unique_ptr<AsioStream>>> open_stream(const ConnectParams& p) {
  auto socket = co_await open_tcp(p.host, p.port);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (!p.tls) co_return std::make_unique<AsioStream>(std::move(*socket));
  if (!p.tls_settings) co_return std::unexpected(ThinError::internal("TLS asked for without its settings"));
  auto cfg = build_tls_config(*p.tls_settings);
  if (!cfg) co_return std::unexpected(std::move(cfg.error()));
  auto ctx = std::make_unique<asio::ssl::context>(cfg->native_handle_new_ref());
  auto stream = std::make_unique<AsioStream>(std::move(*socket), std::move(ctx));
  const std::string name = p.tls_settings->server_name.value_or(p.host);
  if (auto r = prepare_tls_session(*cfg, stream->tls()->native_handle(), name); !r)
    co_return std::unexpected(std::move(r.error()));
  auto [ec] = co_await stream->tls()->async_handshake(asio::ssl::stream_base::client, kTuple);
  // Cleared whether or not the handshake succeeded, so its OpenSSL errors stay out of later calls
  // on this thread.
  ERR_clear_error();
  if (ec) co_return std::unexpected(ThinError::connection("TLS handshake failed: " + ec.message()));
  co_return std::move(stream);
}

// Sends packets in order and stops at the first failure.
Task<ThinResult<void>> send_all(ByteStream& s, const std::vector<Bytes>& packets) {
  for (const auto& b : packets)
    if (auto w = co_await thin_send_packet(s, b); !w) co_return std::unexpected(std::move(w.error()));
  co_return ThinResult<void>{};
}

using FlowStep = ThinResult<ConnectFlow::Step>;
using StepChannel = async::Channel<FlowStep>;

// Made in a plain function: g++ 12 mishandles some closures made inside coroutines.
void post_key_work(std::shared_ptr<ConnectFlow> flow, SharedBytes packet, std::shared_ptr<StepChannel> answer) {
  // The flow and the channel are held by shared ownership, so both outlive the waiting coroutine
  // if it is cancelled.
  post_blocking([flow = std::move(flow), packet = std::move(packet), answer]() mutable {
    answer->try_send(flow->on_packet(std::move(packet)));
  });
}

// The logon's PBKDF2 work runs on the blocking pool, never on an I/O thread. The wait gives
// way to the caller's cancellation (the connect time-out); the job then ends on the pool with
// its own share of the flow, and its answer is dropped.
Task<FlowStep> on_packet_off_thread(std::shared_ptr<ConnectFlow> flow, SharedBytes packet) {
  // Room for the single answer the job sends.
  auto answer = std::make_shared<StepChannel>(1);
  post_key_work(std::move(flow), std::move(packet), answer);
  auto got = co_await answer->receive();
  // A failed receive is reported as an abandoned logon.
  if (!got) co_return std::unexpected(ThinError::connection("the logon was abandoned"));
  co_return std::move(*got);
}

// Only an AsioStream is drained; any other stream is destroyed when owned goes out of scope.
Task<void> drain_in_background(std::unique_ptr<ThinStream> owned, std::chrono::milliseconds budget) {
  if (auto* s = dynamic_cast<AsioStream*>(owned.get())) co_await s->shutdown_and_drain(budget);
}

}  // namespace

Task<ThinResult<std::shared_ptr<ThinConnection>>> thin_connection_connect(ConnectParams params, HostFacts facts,
                                                                          RandomSource random) {
  auto stream = co_await open_stream(params);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // An empty random source is replaced by the system one.
  if (!random) random = system_random_source();
  // The flow is shared so an off-thread key step can keep it alive; flow is a reference to the
  // same object.
  auto shared_flow = std::make_shared<ConnectFlow>(params, std::move(facts), std::move(random));
  ConnectFlow& flow = *shared_flow;
  auto step = flow.start();
  for (;;) {
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (auto w = co_await send_all(**stream, step->send); !w) co_return std::unexpected(std::move(w.error()));
    // The final step's packets are sent before the loop ends.
    if (step->done) break;
    auto p = co_await thin_receive_packet(**stream, flow.large_sdu());
    if (!p) co_return std::unexpected(std::move(p.error()));
    // Steps that derive keys run on the blocking pool; all other steps run inline on this
    // coroutine.
    if (flow.next_packet_derives_keys())
      step = co_await on_packet_off_thread(shared_flow, std::move(*p));
    else
      step = flow.on_packet(std::move(*p));
  }
  // Copies the negotiated results into fresh state. The transport is moved in last, so the session
  // owns the stream.
  ThinConnectionState state = thin_connection_state_new(params.statement_cache_size);
  state.capabilities = flow.capabilities();
  state.server_banner = flow.server_info().server_banner;
  state.protocol_version = flow.accept().version;
  state.supports_oob = flow.accept().supports_oob;
  state.sdu = flow.sdu();
  state.large_sdu = flow.large_sdu();
  state.phase = ConnectionPhase::Ready;
  // The two logon calls went out as 1 and 2: the first statement is call 3.
  state.counter = 2;
  state.transport = std::move(*stream);
  auto session = std::make_shared<ThinSession>(std::move(state));
  co_return std::make_shared<ThinConnection>(std::move(params), std::move(session));
}

Task<ThinResult<StatementOutcome>> thin_connection_run(ThinConnection& c, std::string sql,
                                                       std::vector<OracleValue> binds, StatementOptions options) {
  if (auto r = check_open(c); !r) co_return std::unexpected(std::move(r.error()));
  std::shared_ptr<ThinSession> session = c.session();
  // Holds the session lock for the whole statement, so packets of two calls never interleave on
  // the stream.
  auto guard = co_await session->mutex.lock();
  // A failed lock is treated as a closed connection.
  if (!guard) co_return std::unexpected(ThinError::connection_closed());
  ThinConnectionState& state = session->state;
  auto* stream = dynamic_cast<ByteStream*>(state.transport.get());
  // Checked again under the lock, because a close may have finished while this call waited.
  if (!stream || c.is_closed()) co_return std::unexpected(ThinError::connection_closed());

  // Errors that end the connection also mark it closed, so later calls fail at check_open.
  auto failed = [&](ThinError e) -> ThinResult<StatementOutcome> {
    if (closes_connection(e)) {
      c.mark_closed();
      state.phase = ConnectionPhase::Closed;
    }
    return std::unexpected(std::move(e));
  };

  StatementFlow flow(state, std::move(sql), std::move(binds), options);
  auto step = flow.start();
  // Counts marker packets, and the call fails once there are more than kMaxBreakMarkers.
  int markers = 0;
  for (;;) {
    if (!step) co_return failed(std::move(step.error()));
    if (auto w = co_await send_all(*stream, step->send); !w) co_return failed(std::move(w.error()));
    if (step->done) break;
    auto p = co_await thin_receive_packet(*stream, state.large_sdu);
    if (!p) {
      // If a marker was seen earlier, a receive failure is reported with an explanatory message
      // instead of the bare transport error.
      if (markers > 0)
        co_return failed(ThinError::connection(
            "Query failed - Oracle closed the connection without providing error details. This typically indicates "
            "insufficient privileges or the object doesn't exist."));
      co_return failed(std::move(p.error()));
    }
    // Byte 4 of each frame is its packet type.
    if ((**p)[4] == std::uint8_t(PacketType::Marker) && ++markers > kMaxBreakMarkers)
      co_return failed(ThinError::connection("the server kept breaking the call without an error"));
    step = flow.on_packet(std::move(*p));
  }
  StatementOutcome out;
  out.is_query = flow.is_query();
  out.shown = flow.shown_columns();
  out.result = flow.take_result();
  out.cut_at_byte_limit = flow.cut_at_byte_limit();
  co_return out;
}

// Returns true only for the call that actually closes the connection; later calls return false.
Task<bool> thin_connection_close(ThinConnection& c, CloseTimes times) {
  std::shared_ptr<ThinSession> session = c.session();
  auto guard = co_await session->mutex.lock();
  if (!guard) co_return false;
  if (!c.close_once()) co_return false;
  ThinConnectionState& state = session->state;
  auto* stream = dynamic_cast<ByteStream*>(state.transport.get());
  // A logoff is sent only in the Ready phase, and its reply is awaited for at most
  // times.logoff_reply.
  if (stream && state.phase == ConnectionPhase::Ready) {
    const Bytes logoff = write_logoff_message(state.next_sequence(), state.capabilities, state.large_sdu);
    // If the send fails, the wait for a reply is skipped.
    if (co_await thin_send_packet(*stream, logoff)) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(times.logoff_reply);
      auto reply = thin_receive_packet(*stream, state.large_sdu);
      auto got = co_await (std::move(reply) || timer.async_wait(kTuple));
      // The reply's content does not matter: the session ends either way.
      (void)got;
    }
  }
  state.phase = ConnectionPhase::Closed;
  // Moving the transport out before unlocking lets the drain run without the lock while owning the
  // stream itself.
  std::unique_ptr<ThinStream> owned = std::move(state.transport);
  guard->unlock();
  if (owned) {
    auto ex = co_await asio::this_coro::executor;
    // Detached so close returns without waiting for the drain, which times.drain bounds.
    asio::co_spawn(ex, drain_in_background(std::move(owned), times.drain), asio::detached);
  }
  co_return true;
}

}  // namespace lumvex::oracle_thin
