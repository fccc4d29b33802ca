/*
 * Runs a WebSocket endpoint over the server's byte channel once an HTTP upgrade is accepted.
 * ChannelStream gives Beast's websocket::stream the read and write calls it needs, serving bytes
 * read before the upgrade first, noting when the peer was last heard and passing every read
 * through FrameGuard. WsSocket::open does the accept handshake, then spawns two loops on the
 * socket's executor: keep_alive pings and drops silent peers, and read_ahead moves messages into a
 * byte-bounded ReadQueue that WsSocket::read drains. Every close goes through close_with, which
 * bounds the closing handshake with a grace timer; WsCloser lets other threads request one, and
 * AnswerOwed suspends the silence limit while a session is busy.
 */
#include "routes/ws/ws_socket.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "lumvex/core/async/channel.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex::server::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using beast::error_code;

namespace {

// Completions come back as tuples, so each await checks its error code instead of catching.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Watches the frame headers the client sends, so a frame over the frame limit is refused
// before its payload is buffered (the WebSocket layer bounds only whole messages).
class FrameGuard {
 public:
  explicit FrameGuard(std::size_t max_frame) : max_(max_frame) {}
  // False once a header announces a frame longer than the limit.
  bool feed(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !tripped_) {
      // Payload bytes are skipped unread; only frame headers are collected.
      if (skip_ > 0) {
        auto take = std::min<std::uint64_t>(skip_, n - i);
        skip_ -= take;
        i += take;
        continue;
      }
      // head_ holds the longest header: 2 bytes, 8 of extended length and 4 of mask.
      head_[have_++] = static_cast<unsigned char>(p[i++]);
      if (have_ < 2) continue;
      const unsigned len7 = head_[1] & 0x7F;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t mask = (head_[1] & 0x80) ? 4 : 0;
      // For example, a second byte of 0xFE means length 126 and a mask, so 2 + 2 + 4 = 8 header
      // bytes are gathered before the length is read.
      if (have_ < 2 + ext + mask) continue;
      std::uint64_t len = len7;
      if (ext > 0) {
        len = 0;
        for (std::size_t k = 0; k < ext; ++k) len = (len << 8) | head_[2 + k];
      }
      // Resetting have_ makes the byte after this frame's payload start the next header.
      have_ = 0;
      // Once tripped, the loop stops and every later feed returns false.
      if (len > max_) tripped_ = true;
      skip_ = len;
    }
    return !tripped_;
  }
  bool tripped() const { return tripped_; }

 private:
  std::size_t max_;
  unsigned char head_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;
  bool tripped_ = false;
};

// State held by the ChannelStream inside the Beast stream, by the socket and by its loops.
struct Shared {
  explicit Shared(UpgradedConnection c, std::size_t max_frame)
      : channel(std::move(c.channel)), preread(std::move(c.preread)), guard(max_frame) {}
  ByteChannel channel;
  // Bytes that arrived with the upgrade request, served before the channel is read.
  std::string preread;
  FrameGuard guard;
  bool swallow_writes = false;  // the handshake answer an HTTP/2 stream already got
  bool closed = false;
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
};

Task<ChannelIo> channel_read(std::shared_ptr<Shared> s, char* data, std::size_t size) {
  if (s->closed) co_return ChannelIo{asio::error::bad_descriptor, 0};
  ChannelIo io;
  if (!s->preread.empty()) {
    io.bytes = std::min(size, s->preread.size());
    std::memcpy(data, s->preread.data(), io.bytes);
    s->preread.erase(0, io.bytes);
  } else {
    io = co_await s->channel.read_some(std::span<char>(data, size));
  }
  if (io.bytes > 0) {
    s->last_heard = std::chrono::steady_clock::now();
    // Zero bytes with message_size make Beast's read fail, so the oversized frame is never
    // buffered.
    if (!s->guard.feed(data, io.bytes)) co_return ChannelIo{asio::error::message_size, 0};
  }
  co_return io;
}

Task<ChannelIo> channel_write(std::shared_ptr<Shared> s, const char* data, std::size_t size) {
  // Checked before closed, so the handshake answer counts as fully written without reaching the
  // channel.
  if (s->swallow_writes) co_return ChannelIo{{}, size};
  if (s->closed) co_return ChannelIo{asio::error::bad_descriptor, 0};
  co_return co_await s->channel.write(std::string_view(data, size));
}

// The byte channel in the shape of an Asio stream, for the WebSocket layer above it.
class ChannelStream {
 public:
  using executor_type = asio::any_io_executor;
  // ex_ is read through s_ after the move, which relies on s_ being declared before ex_.
  explicit ChannelStream(std::shared_ptr<Shared> s) : s_(std::move(s)), ex_(s_->channel.get_executor()) {}
  executor_type get_executor() const noexcept { return ex_; }
  Shared& shared() { return *s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          // Only the first non-empty buffer is filled; if all are empty, the read is for zero
          // bytes.
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            if (asio::buffer_size(*it) > 0) {
              first = *it;
              break;
            }
          start(channel_read(s_, static_cast<char*>(first.data()), first.size()), std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          // One contiguous copy: the channel writes a whole text at a time.
          auto joined = std::make_shared<std::string>();
          joined->resize(asio::buffer_size(bufs));
          asio::buffer_copy(asio::buffer(joined->data(), joined->size()), bufs);
          // The string is passed as a parameter, not captured, so the coroutine frame keeps it
          // alive after this initiating lambda returns.
          auto task = [](std::shared_ptr<Shared> s, std::shared_ptr<std::string> j) -> Task<ChannelIo> {
            co_return co_await channel_write(std::move(s), j->data(), j->size());
          };
          start(task(s_, joined), std::move(handler));
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void start(Task<ChannelIo> task, Handler handler) {
    // The task runs on the stream's executor; the completion goes to the handler's own executor,
    // or ex_ if it has none.
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_executor(ex, [h = std::move(handler)](std::exception_ptr, ChannelIo io) mutable {
                     std::move(h)(io.error, io.bytes);
                   }));
  }

  std::shared_ptr<Shared> s_;
  executor_type ex_;
};

// Idempotent; every closing path comes through here.
void close_shared(Shared& s) {
  if (s.closed) return;
  s.closed = true;
  s.channel.close();
}

// The WebSocket layer's hooks for ending the transport.
void beast_close_socket(ChannelStream& stream) { close_shared(stream.shared()); }

// Posting keeps the handler from running inside the call that started the teardown.
template <class Handler>
void async_teardown(beast::role_type, ChannelStream& stream, Handler&& handler) {
  close_shared(stream.shared());
  auto ex = asio::get_associated_executor(handler, stream.get_executor());
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

// The upgrade request in the shape the WebSocket layer accepts. An HTTP/2 stream was
// answered already, so it gets a stand-in request and its answer is not written.
http::request<http::empty_body> handshake_request(const HttpRequest& req, bool answered) {
  http::request<http::empty_body> r;
  r.version(11);
  r.method(http::verb::get);
  r.target(req.target.empty() ? std::string("/") : req.target);
  r.set(http::field::connection, "Upgrade");
  r.set(http::field::upgrade, "websocket");
  r.set(http::field::sec_websocket_version, "13");
  if (auto host = req.headers.first("host")) r.set(http::field::host, *host);
  auto key = req.headers.first("sec-websocket-key");
  // An answered stream, or a request without a key, gets the fixed key; for an answered stream the
  // accept reply built from it is swallowed by channel_write.
  r.set(http::field::sec_websocket_key, (!answered && key) ? std::string(*key) : std::string("AAAAAAAAAAAAAAAAAAAAAA=="));
  return r;
}

// The messages read ahead of the session, bounded in bytes.
struct ReadQueue {
  // Each held message costs at least kHeldOverhead, so the byte bound keeps the count near max /
  // kHeldOverhead; the extra slots cover the one message Wait mode admits past the bound and the
  // end marker.
  ReadQueue(std::size_t max, WsOverflow mode)
      : max_bytes(max), overflow(mode), messages(max / kHeldOverhead + 4), room(1) {}
  const std::size_t max_bytes;
  const WsOverflow overflow;
  async::Channel<WsMessage> messages;
  // A token whenever taken messages bring the held bytes back under the bound.
  async::Channel<bool> room;
  // What read reports once the channel is closed and drained.
  WsReadKind end_kind = WsReadKind::Failed;

  bool full() {
    std::lock_guard lk(mu_);
    return held_ >= max_bytes;
  }
  // Counts a message in; false (nothing counted) when it would pass the bound.
  bool take(std::size_t cost, bool bounded) {
    std::lock_guard lk(mu_);
    // An unbounded take always counts, so Wait mode can pass the bound by one message.
    if (bounded && held_ + cost > max_bytes) return false;
    held_ += cost;
    return true;
  }
  void release(std::size_t cost) {
    bool under = false;
    {
      std::lock_guard lk(mu_);
      // Clamped so a release can never take held_ below zero.
      held_ -= std::min(held_, cost);
      under = held_ < max_bytes;
    }
    if (under) (void)room.try_send(true);
  }
  // Closing room ends read_ahead's wait for space with no value, which stops the reader.
  void shut() {
    messages.close();
    room.close();
  }

 private:
  std::mutex mu_;
  std::size_t held_ = 0;
};

// Travels with a message; destroying it returns the message's cost. The weak_ptr lets a message
// outlive the queue, and then nothing is released.
struct HeldShare {
  HeldShare(std::weak_ptr<ReadQueue> q, std::size_t c) : queue(std::move(q)), cost(c) {}
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;
  ~HeldShare() {
    if (auto q = queue.lock()) q->release(cost);
  }
  std::weak_ptr<ReadQueue> queue;
  std::size_t cost;
};

}  // namespace

// The queue bound is at least one maximal message plus overhead, so an empty queue in Close mode
// can always take one message.
struct WsSocket::Impl {
  Impl(std::shared_ptr<Shared> s, WsLimits l)
      : shared(s),
        limits(l),
        ws(ChannelStream(std::move(s))),
        timer(ws.get_executor()),
        queue(std::make_shared<ReadQueue>(std::max(l.read_ahead_bytes, l.max_message + kHeldOverhead), l.overflow)) {}
  std::shared_ptr<Shared> shared;
  WsLimits limits;
  websocket::stream<ChannelStream> ws;
  asio::steady_timer timer;
  std::shared_ptr<ReadQueue> queue;
  bool failed_frame_answered = false;
  bool closing = false;
  // Number of live AnswerOwed holders; keep_alive skips the silence limit while it is above zero.
  std::atomic<int> owing{0};
  // A close asked for from outside (lock, session end): the session's own close sends it.
  std::mutex request_mu;
  // Only the first request is kept; close uses its code and reason.
  std::optional<std::pair<std::uint16_t, std::string>> requested;
};

// The weak_ptr leaves the socket free to be destroyed while closers exist; the executor is copied
// so posting needs no live Impl.
struct WsCloser::Target {
  std::weak_ptr<WsSocket::Impl> impl;
  asio::any_io_executor executor;
};

namespace {

constexpr std::chrono::seconds kCloseGrace{2};

// The error is ignored, so this also runs after close_with cancels the grace, when close_shared
// returns at once.
Task<void> end_after_grace(std::shared_ptr<asio::steady_timer> grace, std::weak_ptr<WsSocket::Impl> weak) {
  auto [ec] = co_await grace->async_wait(kTuple);
  (void)ec;
  if (auto impl = weak.lock()) close_shared(*impl->shared);
}

// The closing handshake, bounded: a peer that does not answer the close frame (or does not
// read what is still being written to it) loses the connection after a short grace.
Task<void> close_with(std::shared_ptr<WsSocket::Impl> impl, std::uint16_t code, std::string reason) {
  // The flag is set before any await, so a second close on the same executor returns here.
  if (impl->closing || impl->shared->closed) co_return;
  impl->closing = true;
  auto ex = impl->ws.get_executor();
  auto grace = std::make_shared<asio::steady_timer>(ex);
  grace->expires_after(kCloseGrace);
  // The grace starts before the close frame is sent, so a peer that never reads cannot hold
  // async_close open.
  asio::co_spawn(ex, end_after_grace(grace, impl), asio::detached);
  websocket::close_reason why(code);
  // The reason is cut to what Beast's close_reason can hold.
  why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
  auto [ec] = co_await impl->ws.async_close(why, kTuple);
  (void)ec;
  // Whatever async_close returned, the transport ends and the grace timer stops.
  close_shared(*impl->shared);
  grace->cancel();
}

// Pings a quiet peer and drops one that stays silent past the limit, unless the session
// owes it an answer: then the silence may be the session's own (it stopped reading).
Task<void> keep_alive(std::weak_ptr<WsSocket::Impl> weak) {
  using clock = std::chrono::steady_clock;
  // The first ping comes ping_interval after the later of this moment and the last byte heard.
  auto last_ping = clock::now();
  for (;;) {
    auto impl = weak.lock();
    if (!impl || impl->shared->closed) co_return;
    auto& sh = *impl->shared;
    // For example, with a 20 s ping interval, a 60 s silence limit and the last byte at t=0, it
    // pings at 20 and 40 s and closes at 60 s; any byte read, a pong included, moves last_heard.
    const auto deadline = impl->owing.load() > 0 ? clock::time_point::max() : sh.last_heard + impl->limits.silence_limit;
    const auto next_ping = std::max(last_ping, sh.last_heard) + impl->limits.ping_interval;
    impl->timer.expires_at(std::min(deadline, next_ping));
    auto* timer = &impl->timer;
    // Released during the wait so the socket can be destroyed; its destructor cancels the timer,
    // and the error ends the loop.
    impl.reset();
    auto [ec] = co_await timer->async_wait(kTuple);
    impl = weak.lock();
    if (ec || !impl || impl->shared->closed) co_return;
    const auto now = clock::now();
    // Checked again after waking, since owing and last_heard may have changed during the wait.
    if (impl->owing.load() == 0 && now >= impl->shared->last_heard + impl->limits.silence_limit) {
      close_shared(*impl->shared);
      co_return;
    }
    if (now >= std::max(last_ping, impl->shared->last_heard) + impl->limits.ping_interval) {
      last_ping = now;
      auto [pec] = co_await impl->ws.async_ping({}, kTuple);
      // A failed ping ends only the keep-alive loop.
      if (pec) co_return;
    }
  }
}

// The socket's one reader: control frames are answered as they come, whatever the session
// is doing; data messages wait in the read-ahead queue.
Task<void> read_ahead(std::shared_ptr<WsSocket::Impl> impl) {
  // Holds the Impl strongly until its read fails or the queue is shut.
  auto queue = impl->queue;
  for (;;) {
    if (queue->overflow == WsOverflow::Wait) {
      // A loop, because a token left by an earlier release may arrive while the queue is still
      // full.
      while (queue->full()) {
        auto room = co_await queue->room.receive();
        if (!room) co_return;
      }
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl->ws.async_read(buffer, kTuple);
    (void)n;
    if (ec) {
      // Only the first failure after a tripped guard, on an open channel, is answered.
      if (impl->shared->guard.tripped() && !impl->failed_frame_answered && !impl->shared->closed) {
        // The WebSocket layer saw only a failed read: tell the peer why before ending.
        impl->failed_frame_answered = true;
        static constexpr char kTooBig[] = {'\x88', '\x02', '\x03', '\xF1'};
        // Written directly to the channel, because the Beast stream has already failed its read.
        auto sent = co_await impl->shared->channel.write(std::string_view(kTooBig, sizeof kTooBig));
        (void)sent;
        close_shared(*impl->shared);
      }
      // A close from the peer reads as Closed; every other error reads as Failed.
      queue->end_kind = ec == websocket::error::closed ? WsReadKind::Closed : WsReadKind::Failed;
      (void)queue->messages.try_send(WsMessage{queue->end_kind, {}, {}});
      queue->messages.close();
      co_return;
    }
    WsMessage m;
    m.kind = impl->ws.got_text() ? WsReadKind::Text : WsReadKind::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    const std::size_t cost = m.data.size() + kHeldOverhead;
    // Only Close mode bounds the take; Wait mode waited for room before reading.
    if (!queue->take(cost, queue->overflow == WsOverflow::Close)) {
      queue->end_kind = WsReadKind::Failed;
      (void)queue->messages.try_send(WsMessage{WsReadKind::Failed, {}, {}});
      queue->messages.close();
      // Named: g++ 12 destroys by-value arguments twice inside a co_await expression.
      auto closing = close_with(impl, kPolicyClose, "Too many messages while busy");
      co_await std::move(closing);
      co_return;
    }
    // The cost returns to the queue when the session drops this message.
    m.held = std::make_shared<HeldShare>(queue, cost);
    // If the channel refuses the message, the reader stops.
    if (!queue->messages.try_send(std::move(m))) co_return;
  }
}

}  // namespace

// The first request wins; later ones, whatever their code, are dropped.
void WsCloser::operator()(std::uint16_t code, std::string reason) const {
  if (!target_) return;
  auto impl = target_->impl.lock();
  if (!impl) return;
  {
    std::lock_guard lk(impl->request_mu);
    if (impl->requested) return;
    impl->requested.emplace(code, std::move(reason));
  }
  // close_with must run on the socket's executor, wherever the closer was called from.
  asio::post(target_->executor, [weak = target_->impl]() {
    auto impl = weak.lock();
    if (!impl) return;
    std::pair<std::uint16_t, std::string> why;
    {
      std::lock_guard lk(impl->request_mu);
      why = *impl->requested;
    }
    auto ex = impl->ws.get_executor();
    asio::co_spawn(ex, close_with(std::move(impl), why.first, std::move(why.second)), asio::detached);
  });
}

WsSocket::WsSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the transport, then wakes any waiting read and read_ahead and ends keep_alive.
WsSocket::~WsSocket() {
  if (!impl_) return;
  // A closing handshake under way ends the connection itself, within its grace.
  if (!impl_->closing) close_shared(*impl_->shared);
  impl_->queue->shut();
  impl_->timer.cancel();
}

Task<std::unique_ptr<WsSocket>> WsSocket::open(UpgradedConnection conn, WsLimits limits) {
  const bool answered = conn.handshake == Handshake::Answered;
  auto req = handshake_request(conn.request, answered);
  auto shared = std::make_shared<Shared>(std::move(conn), limits.max_frame);
  auto impl = std::make_shared<Impl>(shared, limits);
  // Bounds whole messages; single frames are bounded earlier by FrameGuard.
  impl->ws.read_message_max(limits.max_message);
  // Each send goes out as one frame.
  impl->ws.auto_fragment(false);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  // Set only for the accept, so the answered stream's duplicate 101 is dropped and later writes
  // pass.
  shared->swallow_writes = answered;
  auto [ec] = co_await impl->ws.async_accept(req, kTuple);
  shared->swallow_writes = false;
  if (ec) {
    close_shared(*shared);
    // A failed accept leaves no socket and a closed channel.
    co_return nullptr;
  }
  // keep_alive holds only a weak reference, so it never keeps the socket alive.
  asio::co_spawn(impl->ws.get_executor(), keep_alive(impl), asio::detached);
  asio::co_spawn(impl->ws.get_executor(), read_ahead(impl), asio::detached);
  co_return std::make_unique<WsSocket>(std::move(impl));
}

Task<WsMessage> WsSocket::read() {
  auto queue = impl_->queue;
  // Waits for the next held message; after the queue closes and drains, end_kind is returned with
  // empty data.
  auto m = co_await queue->messages.receive();
  if (!m) co_return WsMessage{queue->end_kind, {}, {}};
  co_return std::move(*m);
}

Task<error_code> WsSocket::send_text(std::string_view text) {
  // Set on every call because the message type is stream state.
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), kTuple);
  (void)n;
  co_return ec;
}

Task<void> WsSocket::close() {
  // Without a requested close, a normal close with an empty reason is sent.
  std::pair<std::uint16_t, std::string> why{websocket::close_code::normal, std::string()};
  {
    std::lock_guard lk(impl_->request_mu);
    if (impl_->requested) why = *impl_->requested;
  }
  auto closing = close_with(impl_, why.first, std::move(why.second));
  co_await std::move(closing);
}

WsCloser WsSocket::closer() const {
  // Each call makes a new Target sharing this socket's Impl.
  return WsCloser(std::make_shared<WsCloser::Target>(WsCloser::Target{impl_, impl_->ws.get_executor()}));
}

// Raising owing suspends the silence limit until the destructor runs.
WsSocket::AnswerOwed::AnswerOwed(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { ++impl_->owing; }

WsSocket::AnswerOwed::~AnswerOwed() {
  // The silence limit starts afresh from the answer, not from the last byte before it.
  impl_->shared->last_heard = std::max(impl_->shared->last_heard, std::chrono::steady_clock::now());
  // keep_alive sees the count drop at its next wake-up, at the latest the next ping time.
  --impl_->owing;
}

// Serialises any JSON value and sends it as one text message.
Task<error_code> send_json_message(WsSocket& ws, const JsonValue& value) {
  std::string text;
  JsonWriter w(text);
  w.value(value);
  co_return co_await ws.send_text(text);
}

}  // namespace lumvex::server::ws
