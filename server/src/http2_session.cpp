// HTTP/2 without TLS, driven by nghttp2 from an Asio coroutine on the connection's strand.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lumvex/core/heap_trim.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/server/upgrade.hpp"
#include "serving.hpp"

namespace lumvex::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxStreams = 200;
constexpr std::int32_t kWindow = 1 << 20;
constexpr std::uint32_t kMaxFrame = 16384;
constexpr std::uint32_t kMaxHeaderList = 16384;
// What each header field costs against kMaxHeaderList besides its name and value.
constexpr std::size_t kHeaderFieldOverhead = 32;
// Counted against the memory budget for each open stream, for its own and nghttp2's records.
constexpr std::size_t kStreamCost = 1024;
// Streams a connection that has proved no session may have open at once; more are refused
// (REFUSED_STREAM, safe to ask again). The page loads its files on fewer; hundreds of such
// peers opening the full 200 each cost the process its memory and its other clients their
// turns; and this many answered streams stay within what a connection always may hold.
constexpr std::size_t kUnauthenticatedStreams = 32;
// New streams taken from the peer's bytes before other connections get their turn.
constexpr std::size_t kStreamsPerTurn = 4;
// Refused streams taken before the same; each costs its header block's decoding and a reset.
constexpr std::size_t kRefusalsPerTurn = 16;
// What a connection without a session hands nghttp2 at once: a few dozen of the smallest
// HEADERS frames, so a turn stops soon after its refusals. Pieces end where a frame does.
constexpr std::size_t kUnauthenticatedSlice = 512;
// After our GOAWAY: how long and how much of what the peer still sends is read and dropped.
constexpr std::chrono::milliseconds kGoawayLinger{1000};
constexpr std::size_t kGoawayLingerBytes = 1024 * 1024;
// A handler still running is counted as this share of the answer buffer, so a burst of
// requests cannot all produce their answers before any has been sent.
constexpr std::size_t kInFlightShares = 16;

// Where the peer's frames begin, followed through the bytes handed to nghttp2, so that a
// piece of them can end on a frame boundary and a read that ends inside a frame head keeps
// that part back for the next: nghttp2 counts a frame head that arrives in two parts against
// its limits (a header block of a few CONTINUATION frames would be refused).
class FrameBoundaries {
 public:
  // The length of a prefix of data that ends where a frame does, at least want bytes long
  // when data holds that much; all of data when no frame ends past want.
  std::size_t cut(std::string_view data, std::size_t want) const {
    FrameBoundaries probe = *this;
    std::size_t at = 0;
    while (at < data.size()) {
      at += probe.step(data.substr(at));
      if (at >= want && probe.at_boundary()) return at;
    }
    return data.size();
  }
  // How many bytes at the end of data begin a frame head that data does not complete.
  std::size_t unfinished_head(std::string_view data) const {
    FrameBoundaries probe = *this;
    probe.advance(data);
    return probe.head_have_;
  }
  // Follows bytes nghttp2 has taken.
  void advance(std::string_view data) {
    while (!data.empty()) data.remove_prefix(step(data));
  }

 private:
  bool at_boundary() const { return skip_ == 0 && head_have_ == 0; }
  // Takes what belongs to the current part (the client magic, a frame head or a payload).
  std::size_t step(std::string_view data) {
    if (skip_ > 0) {
      const auto n = std::min<std::size_t>(skip_, data.size());
      skip_ -= n;
      return n;
    }
    const auto n = std::min<std::size_t>(9 - head_have_, data.size());
    std::memcpy(head_.data() + head_have_, data.data(), n);
    head_have_ += n;
    if (head_have_ == 9) {
      skip_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | std::size_t{head_[2]};
      head_have_ = 0;
    }
    return n;
  }

  std::size_t skip_ = 24;  // the client magic comes first
  std::array<std::uint8_t, 9> head_{};
  std::size_t head_have_ = 0;
};

using SteadyClock = std::chrono::steady_clock;

// An extended CONNECT stream as a byte channel. Touched only on the connection's strand.
struct ChannelState {
  ChannelState(const asio::any_io_executor& ex, std::int32_t stream_id) : id(stream_id), readable(ex), writable(ex) {
    readable.expires_at(std::chrono::steady_clock::time_point::max());
    writable.expires_at(std::chrono::steady_clock::time_point::max());
  }
  std::int32_t id;
  // Received, not yet read; the stream's window is given back only as it is read.
  std::string inbox;
  std::size_t in_at = 0;
  boost::system::error_code read_end;  // set once no more bytes will arrive
  // Written, not yet taken into DATA frames.
  std::string outbox;
  std::size_t out_at = 0;
  std::uint64_t queued = 0;
  std::uint64_t taken = 0;
  SteadyClock::time_point last_taken = SteadyClock::now();  // when DATA last took bytes from the outbox
  bool open = false;      // answered 200 and handed to a session
  bool closed = false;    // the session closed it: END_STREAM once the outbox is out
  bool deferred = false;  // the data provider is waiting for bytes
  bool gone = false;      // the stream itself is closed
  // Waiters park on these; cancel() wakes them all to look again.
  asio::steady_timer readable;
  asio::steady_timer writable;

  std::size_t unread() const { return inbox.size() - in_at; }
  // Why a write to a closed stream fails: how it closed, or a broken pipe after an orderly end.
  boost::system::error_code write_end() const {
    return read_end == asio::error::eof ? boost::system::error_code(asio::error::broken_pipe) : read_end;
  }
};

struct Stream {
  // Receiving: the head is arriving or complete with no guard needed yet. Checking: the head
  // guard runs; what arrives meanwhile is kept within the limits. Refused: answered from the
  // head, anything more is dropped.
  enum class Phase { Receiving, Checking, Passed, Refused };
  std::int32_t id = 0;
  HttpRequest request;
  std::string cookie;  // every cookie field, joined once the head is complete
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool answer_taken = false;  // the answer's last frame has been taken for sending
  bool head_done = false;
  bool end_seen = false;  // the peer ended its side
  Phase phase = Phase::Receiving;
  std::size_t body_limit = kStandardBodyLimit;
  bool ready = false;  // waiting for its turn to be handled, or handled
  bool dispatched = false;
  bool too_large = false;
  bool answered = false;
  // Answered before the peer ended its side: RST_STREAM once the answer is out.
  bool reset_after_answer = false;
  // The route's own over-limit answer to a head that passed: the rest is read and dropped,
  // as some clients take a reset during their upload for a failure of the answer too.
  bool drain_after_answer = false;
  std::size_t held = 0;  // body bytes counted in the connection's held total
  std::size_t owed = 0;  // stream window not given back yet
  std::size_t received = 0;  // body bytes that arrived, kept or not
  std::optional<std::uint64_t> declared;  // the content-length it announced
  std::size_t cost = 0;  // counted against the memory budget for the stream and its head
  SteadyClock::time_point last_data = SteadyClock::now();
  // The answer's body not sent yet: first what lives as long as the process, then its own
  // pieces, each freed once it is out.
  std::string_view fixed_part;
  std::list<std::string> response_parts;  // a deque would allocate for every stream, answered or not
  std::size_t part_sent = 0;  // of the first piece
  std::size_t response_size = 0;  // with a body still being made: its first part only
  std::size_t sent = 0;
  // A body still being made: one piece is taken from it at a time, once the pieces before
  // are out. Reset when the stream closes, which stops its producer.
  std::optional<BodyStream> source;
  bool source_ended = false;  // its last piece arrived
  bool source_cut = false;    // it closed before its last piece
  bool deferred = false;      // the data provider waits for the next piece
  std::shared_ptr<asio::steady_timer> drained;  // wakes the task that takes the pieces
  std::size_t buffered = 0;  // counted in the connection's answer bytes until all are sent
  std::size_t answer_cost = 0;  // the answer's body and fields, against the memory budget
  SteadyClock::time_point last_sent = SteadyClock::now();
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::shared_ptr<ChannelState> channel;  // an extended CONNECT, until refused
};

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, PeerAddress peer, ConnectionContext ctx)
      : socket_(std::move(socket)), peer_(std::move(peer)), ctx_(std::move(ctx)), watchdog_(socket_.get_executor()) {}
  ~Http2Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void start(std::string preread) {
    ctx_.tracker->join(shared_from_this());
    asio::co_spawn(socket_.get_executor(), run(shared_from_this(), std::move(preread)), asio::detached);
    asio::co_spawn(socket_.get_executor(), watch(shared_from_this()), asio::detached);
  }

  void graceful_stop() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stop_requested_ = true;
      self->send_goaway();
      self->detach_if_only_channels();
    });
  }

  void force_close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  bool busy() const override { return in_flight_.load() > 0; }
  bool idle() const override { return open_streams_.load() == 0; }
  bool close_if_idle() override {
    if (open_streams_.load() != 0) return false;
    // GOAWAY names the last stream taken, so one that raced in still finishes.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->send_goaway(); });
    return true;
  }

  // ---- the byte channel of a stream; each runs on the strand ----

  static Task<ChannelIo> channel_read(std::shared_ptr<Http2Connection> self, std::shared_ptr<ChannelState> c,
                                      std::span<char> into) {
    while (c->unread() == 0 && !c->read_end) co_await c->readable.async_wait(kTuple);
    if (c->unread() == 0) co_return ChannelIo{c->read_end, 0};
    const std::size_t n = std::min(into.size(), c->unread());
    std::memcpy(into.data(), c->inbox.data() + c->in_at, n);
    c->in_at += n;
    // Read bytes are dropped once they are most of the buffer, so a reader that never
    // drains it all does not grow it.
    if (c->in_at == c->inbox.size() || (c->in_at >= std::size_t{64} * 1024 && c->in_at * 2 >= c->inbox.size())) {
      c->inbox.erase(0, c->in_at);
      c->in_at = 0;
    }
    self->give_back_window(*c, n);
    co_return ChannelIo{{}, n};
  }

  static Task<ChannelIo> channel_write(std::shared_ptr<Http2Connection> self, std::shared_ptr<ChannelState> c,
                                       std::string_view bytes) {
    if (c->closed) co_return ChannelIo{asio::error::bad_descriptor, 0};
    if (c->gone) co_return ChannelIo{c->write_end(), 0};
    c->outbox.append(bytes);
    c->queued += bytes.size();
    const auto until = c->queued;
    self->resume_channel(*c);
    while (c->taken < until && !c->gone) co_await c->writable.async_wait(kTuple);
    if (c->taken < until) co_return ChannelIo{c->write_end(), 0};
    co_return ChannelIo{{}, bytes.size()};
  }

  void channel_close(ChannelState& c) {
    if (c.closed) return;
    c.closed = true;
    // Nobody reads from here on: what waits is dropped and its window given back.
    const auto unread = c.unread();
    c.inbox.clear();
    c.in_at = 0;
    if (!c.read_end) c.read_end = asio::error::bad_descriptor;
    give_back_window(c, unread);
    c.readable.cancel();
    c.writable.cancel();
    if (!c.gone) resume_channel(c);
  }

 private:
  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake_answer_waiter();
  }

  void send_goaway() {
    if (session_ == nullptr || goaway_sent_) return;  // a session made later sends it itself
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    kick_writer();
  }

  bool init_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 64 * 1024);
    // Window is given back as data is used: at once for request bodies, as the session
    // reads for a socket stream.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
    return true;
  }

  static Task<void> run(std::shared_ptr<Http2Connection> self, std::string preread) {
    co_await self->serve(std::move(preread));
    self->close();
    self->done_ = true;
    self->watchdog_.cancel();
    // nghttp2 reports no stream closes once the connection is gone; the channels learn it here.
    for (auto& [id, s] : self->streams_) {
      if (s->channel) self->end_channel(*s->channel, asio::error::connection_aborted);
      // A body still being made stops: its producer's next write fails.
      s->source.reset();
      if (s->drained) s->drained->cancel();
    }
    if (!self->detached_) self->ctx_.tracker->leave(self.get());
  }

  // Over HTTP/1.1 an upgraded socket is not the connection's any more and is not waited
  // for at shutdown; the same holds for a socket stream, so once only those are left the
  // connection stops holding the shutdown (it still serves them until they end).
  void detach_if_only_channels() {
    if (!stop_requested_ || detached_ || done_ || streams_.empty()) return;
    for (const auto& [id, s] : streams_)
      if (!s->channel || !s->channel->open) return;
    detached_ = true;
    ctx_.tracker->leave(this);
  }

  Task<void> serve(std::string preread) {
    if (!init_session()) co_return;
    if (!co_await feed_read(preread)) {
      if (!shut_) co_await flush_after_error();
      co_return;
    }
    if (stop_requested_) send_goaway();
    kick_writer();
    std::array<char, 16384> buf;  // not cleared: hundreds of new connections would each touch it all
    while (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0 || writing_) {
      if (nghttp2_session_want_read(session_) == 0) {
        // Only writes remain (a GOAWAY or the last responses): let the writer finish.
        co_await wait_writer();
        continue;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
      // The writer cancels the read once nghttp2 wants neither: after our GOAWAY that is the end.
      if (ec == asio::error::operation_aborted && socket_.is_open() && nghttp2_session_want_read(session_) == 0 &&
          nghttp2_session_want_write(session_) == 0)
        break;
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted)
          log::emit(log::Level::Trace, "lumvexdb_server", "failed to serve connection: " + ec.message());
        co_return;
      }
      if (!co_await feed_read(std::string_view(buf.data(), n))) {
        if (!shut_) co_await flush_after_error();
        co_return;
      }
      kick_writer();
    }
    if (goaway_sent_ && !shut_) co_await linger_after_goaway();
  }

  // Ended by our GOAWAY: the peer may still be sending what it wrote before reading it, and a
  // close with those bytes unread resets the connection, losing answers the peer has not read
  // yet. Stop sending, then read and drop what comes for a moment.
  Task<void> linger_after_goaway() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    asio::steady_timer limit(socket_.get_executor(), kGoawayLinger);
    limit.async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (!e) self->socket_.cancel(e);
    });
    std::array<char, 4096> scratch;  // NOLINT(cppcoreguidelines-pro-type-member-init): only read into
    std::size_t dropped = 0;
    while (dropped < kGoawayLingerBytes) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      dropped += n;
    }
    limit.cancel();
  }

  // After a protocol error nghttp2 has queued its GOAWAY; send it before closing.
  Task<void> flush_after_error() {
    if (writing_) co_return;
    std::string out;
    const std::uint8_t* data = nullptr;
    for (auto len = nghttp2_session_mem_send(session_, &data); len > 0; len = nghttp2_session_mem_send(session_, &data))
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    if (!out.empty()) co_await asio::async_write(socket_, asio::buffer(out), kTuple);
  }

  // One read's bytes, after what the last one kept back; the start of a frame head it ends in
  // waits for the rest.
  Task<bool> feed_read(std::string_view in) {
    std::string joined;
    if (!held_head_.empty()) {
      joined = std::exchange(held_head_, {});
      joined.append(in);
      in = joined;
    }
    const auto keep = frames_.unfinished_head(in);
    held_head_.assign(in.substr(in.size() - keep));
    in.remove_suffix(keep);
    co_return co_await feed(in);
  }

  // Hands the bytes to nghttp2 a few new streams (or refusals) at a time: between those turns
  // the other connections' work runs, so a peer that opens streams by the hundred in one read
  // does not keep the I/O thread from everyone else. Refusals cannot pause nghttp2, so a
  // connection that may be refused is given its bytes a little at a time.
  Task<bool> feed(std::string_view data) {
    while (true) {
      streams_this_turn_ = 0;
      refused_this_turn_ = 0;
      while (!data.empty()) {
        const auto piece = authenticated_ ? data : data.substr(0, frames_.cut(data, kUnauthenticatedSlice));
        const auto rv =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        if (shut_) co_return false;
        if (rv < 0) {
          log::emit(log::Level::Trace, "lumvexdb_server",
                    std::string("failed to serve connection: ") + nghttp2_strerror(static_cast<int>(rv)));
          co_return false;
        }
        frames_.advance(data.substr(0, static_cast<std::size_t>(rv)));
        data.remove_prefix(static_cast<std::size_t>(rv));
        if (const auto id = std::exchange(answer_first_, 0); id != 0) {
          co_await until_answer_taken(id);
          if (shut_ || done_) co_return false;
        }
        // Paused for the turn's new streams, or enough refused.
        if (static_cast<std::size_t>(rv) < piece.size() || refused_this_turn_ >= kRefusalsPerTurn) break;
      }
      if (data.empty()) co_return true;
      kick_writer();
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      if (done_) co_return false;
    }
  }

  void kick_writer() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  static Task<void> write_loop(std::shared_ptr<Http2Connection> self) {
    while (!self->done_) {
      std::string out;
      while (true) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() > 256 * 1024) break;
      }
      if (out.empty()) break;
      // The batch is in memory until the peer reads it: counted, so a peer that opens its
      // window and then never reads is seen by the budget, whatever the answer was made of.
      const std::size_t batch = out.capacity();
      self->ctx_.tracker->charge(self.get(), batch, true);
      self->write_started_ = SteadyClock::now();
      auto [ec, written] = co_await asio::async_write(self->socket_, asio::buffer(out), kTuple);
      self->write_started_.reset();
      self->ctx_.tracker->release(self.get(), batch);
      if (ec) {
        self->close();
        break;
      }
    }
    self->writing_ = false;
    // Once nothing more is to be read or written, the reader may be waiting on us.
    if (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0) {
      boost::system::error_code ec;
      self->socket_.cancel(ec);
    }
    if (self->writer_waiter_) self->writer_waiter_->cancel();
  }

  Task<void> wait_writer() {
    if (!writing_) {
      if (nghttp2_session_want_write(session_) != 0) kick_writer();
      if (!writing_) co_return;
    }
    asio::steady_timer t(socket_.get_executor(), std::chrono::steady_clock::time_point::max());
    writer_waiter_ = &t;
    co_await t.async_wait(kTuple);
    writer_waiter_ = nullptr;
  }

  Stream* stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- the memory budget and the header list limit ----

  void note_authenticated() {
    if (authenticated_) return;
    authenticated_ = true;
    ctx_.tracker->authenticated(this);
  }

  // Past the memory budget a connection that never proved a session is closed at once.
  // Returned from a callback it stops nghttp2 reading further.
  int shut_for_memory() {
    if (!shut_) {
      shut_ = true;
      log::emit(log::Level::Debug, "lumvexdb_server", "closing a connection over the memory budget");
      close();
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  using Charge = ConnectionTracker::Charge;

  // A stream the budget has no room for is refused, so the client may try again later; a
  // connection that never proved a session and is the oldest holder left is closed.
  int refuse_stream_for_memory(Charge why, std::int32_t id) {
    if (why == Charge::No && !authenticated_) return shut_for_memory();
    return refuse_stream(id);
  }

  // Returned from a header callback: nghttp2 skips the rest of the block undecoded.
  int refuse_stream(std::int32_t id) {
    ++refused_this_turn_;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // Until a stream proves a session the connection's heads stay within its own share.
  bool may_hold_head(std::size_t more) const {
    return authenticated_ || heads_held_ + more <= ctx_.options.http2_unauthenticated_connection_share;
  }

  // A list over the limit is answered 431 at once and the rest of it is not looked at: its
  // next field resets the stream (NO_ERROR), and nghttp2 reads the rest of the block only for
  // its compression table. Decoding pauses until the answer has been taken for sending, so
  // the reset cannot come first and drop it. A second list over the limit ends the connection.
  int header_list_too_large(Stream& s) {
    if (s.headers_too_large) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s.headers_too_large = true;
    HttpRequest empty;
    empty.version = HttpVersion::Http2;
    empty.peer = std::move(s.request.peer);
    s.request = std::move(empty);
    s.cookie = std::string();
    ctx_.tracker->release(this, s.cost - kStreamCost);
    heads_held_ -= s.cost - kStreamCost;
    s.cost = kStreamCost;
    if (++oversized_lists_ > 1) {
      terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s.phase = Stream::Phase::Refused;
    // No body: the answer is all in its HEADERS frame, which no window holds back.
    answer(s, text_response(431, std::string()), false);
    answer_first_ = s.id;
    return NGHTTP2_ERR_PAUSE;
  }

  // Waits until the stream's answer has been taken for sending (or the stream or the
  // connection is gone), so a reset queued after it cannot drop it.
  Task<void> until_answer_taken(std::int32_t id) {
    asio::steady_timer t(socket_.get_executor(), SteadyClock::time_point::max());
    answer_waiter_ = &t;
    while (socket_.is_open()) {
      Stream* s = stream(id);
      if (s == nullptr || s->answer_taken) break;
      kick_writer();
      co_await t.async_wait(kTuple);
      t.expires_at(SteadyClock::time_point::max());
    }
    answer_waiter_ = nullptr;
  }

  void wake_answer_waiter() {
    if (answer_waiter_ != nullptr) answer_waiter_->cancel();
  }

  // ---- requests: head, guard, body, turn ----

  // The whole head is in: answer it at once, hand it on, or guard it before its body.
  void head_complete(Stream& s) {
    s.head_done = true;
    s.last_data = SteadyClock::now();
    if (s.headers_too_large) {
      // Answered when the list passed the limit with its last field; a body is not waited for.
      if (!s.end_seen) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
      return;
    }
    auto& req = s.request;
    if (!s.cookie.empty()) req.headers.add("cookie", std::exchange(s.cookie, std::string()));
    s.body_limit = ctx_.service->body_limit(req.method, req.path());
    req.upgrade = req.method == "CONNECT" && !req.connect_protocol.empty() ? UpgradeKind::Http2ExtendedConnect
                                                                          : UpgradeKind::None;
    // A CONNECT is answered on its head (its handler guards it); the stream then carries the socket.
    if (req.method == "CONNECT") {
      s.phase = Stream::Phase::Passed;
      s.ready = true;
      dispatch(s);
      return;
    }
    // Nothing follows the head: the whole request goes through the chain as it is.
    if (s.end_seen) {
      s.phase = Stream::Phase::Passed;
      make_ready(s);
      return;
    }
    // A declared length over the limit is known to be refused before any of the body comes.
    if (auto cl = req.headers.first("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && end == cl->data() + cl->size()) {
        s.declared = n;
        if (n > s.body_limit) s.too_large = true;
      }
    }
    s.phase = Stream::Phase::Checking;
    asio::co_spawn(socket_.get_executor(), check_head(shared_from_this(), s.id, req), asio::detached);
  }

  static Task<void> check_head(std::shared_ptr<Http2Connection> self, std::int32_t id, HttpRequest head) {
    auto task = self->ctx_.service->guard_head(head);
    HeadVerdict verdict = co_await std::move(task);
    self->head_checked(id, std::move(verdict));
  }

  void head_checked(std::int32_t id, HeadVerdict verdict) {
    Stream* s = stream(id);
    if (s == nullptr || done_ || shut_) return;
    if (verdict.authenticated) note_authenticated();
    if (verdict.refusal) {
      s->phase = Stream::Phase::Refused;
      drop_body(*s);
      answer(*s, std::move(*verdict.refusal));
      return;
    }
    s->phase = Stream::Phase::Passed;
    if (s->end_seen || s->too_large) make_ready(*s);
  }

  // The peer ended its side after the head.
  void body_complete(Stream& s) {
    if (s.phase == Stream::Phase::Passed && !s.ready) make_ready(s);
  }

  // A body is kept only within its route's limit and, past the connection's share, without
  // giving the peer room for more until some of it has been handed on.
  int body_bytes(Stream& s, const std::uint8_t* data, std::size_t len) {
    s.last_data = SteadyClock::now();
    s.received += len;
    const bool keeps = !s.ready && !s.too_large && s.phase != Stream::Phase::Refused;
    if (keeps && s.request.body.size() + len > s.body_limit) {
      s.too_large = true;
      drop_body(s);
      if (s.phase == Stream::Phase::Passed) make_ready(s);
    }
    if (!keeps || s.too_large) {
      nghttp2_session_consume_connection(session_, len);
      nghttp2_session_consume_stream(session_, s.id, len);
      return 0;
    }
    // Counted as the memory it takes, spare capacity included.
    const auto before = s.request.body.capacity();
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    const auto grown = s.request.body.capacity() - before;
    if (const auto c = ctx_.tracker->charge(this, grown); c != Charge::Fits) {
      if (c == Charge::No && !authenticated_) return shut_for_memory();
      s.phase = Stream::Phase::Refused;
      drop_body(s);
      nghttp2_session_consume_connection(session_, len);
      nghttp2_session_consume_stream(session_, s.id, len);
      answer(s, over_budget_response());
      return 0;
    }
    s.held += grown;
    held_ += grown;
    const auto cap = ctx_.options.http2_request_buffer_limit;
    // An upload larger than the share itself, once its head passed, always moves on; so does
    // the oldest one within twice the share, so parallel uploads never wait on each other.
    const bool moves = held_ <= cap || (s.phase == Stream::Phase::Passed && s.body_limit > cap) ||
                       (held_ <= 2 * cap && oldest_upload() == &s);
    if (moves) {
      nghttp2_session_consume_connection(session_, len);
      nghttp2_session_consume_stream(session_, s.id, len);
    } else {
      s.owed += len;
      conn_owed_ += len;
    }
    return 0;
  }

  Stream* oldest_upload() {
    for (auto& [id, s] : streams_)
      if (s->phase == Stream::Phase::Passed && !s->ready && !s->end_seen && !s->channel) return s.get();
    return nullptr;
  }

  void drop_body(Stream& s) {
    release_held(s);
    s.request.body = std::string();
    repay(s);
    repay_windows();
  }

  void repay(Stream& s) {
    if (s.owed == 0) return;
    nghttp2_session_consume_stream(session_, s.id, s.owed);
    nghttp2_session_consume_connection(session_, s.owed);
    conn_owed_ -= s.owed;
    s.owed = 0;
    kick_writer();
  }

  void release_held(Stream& s) {
    held_ -= s.held;
    ctx_.tracker->release(this, s.held);
    s.held = 0;
  }

  // Below the share again: the window held back is given back.
  void repay_windows() {
    const auto cap = ctx_.options.http2_request_buffer_limit;
    if (held_ > cap) {
      if (Stream* s = oldest_upload(); s != nullptr && held_ <= 2 * cap) repay(*s);
      return;
    }
    if (conn_owed_ > 0) {
      nghttp2_session_consume_connection(session_, conn_owed_);
      conn_owed_ = 0;
    }
    for (auto& [id, s] : streams_) {
      if (s->owed == 0) continue;
      nghttp2_session_consume_stream(session_, id, s->owed);
      s->owed = 0;
    }
    kick_writer();
  }

  void make_ready(Stream& s) {
    s.ready = true;
    if (s.too_large) {
      // Over its route's limit: the route still answers, with its own error for a body too large.
      drop_body(s);
      s.request.body_too_large = true;
      s.request.dropped_body_bytes = s.declared.value_or(s.received);
      // Where no route takes a body the stream is reset once answered, and nothing more is read.
      s.drain_after_answer = s.body_limit > 0;
    }
    pending_.push_back(s.id);
    pump();
  }

  // Handlers run while the answers they may make fit in the connection's buffer. A running
  // handler counts the same share whatever the buffer, so the smaller one of a connection
  // that never proved a session runs few at a time.
  bool has_room() const {
    const auto& o = ctx_.options;
    const auto cap = authenticated_ ? o.http2_response_buffer_limit
                                    : std::min(o.http2_response_buffer_limit, o.http2_unauthenticated_connection_share);
    return response_buffered_ + in_flight_ * (o.http2_response_buffer_limit / kInFlightShares) < cap;
  }

  void pump() {
    while (!pending_.empty() && has_room() && !done_) {
      const auto id = pending_.front();
      pending_.pop_front();
      if (Stream* s = stream(id)) dispatch(*s);
    }
  }

  void dispatch(Stream& s) {
    if (s.dispatched) return;
    s.dispatched = true;
    release_held(s);
    repay_windows();
    const bool connect = s.request.upgrade == UpgradeKind::Http2ExtendedConnect;
    // Bytes may follow the CONNECT before it is answered; they wait for the session.
    if (connect) s.channel = std::make_shared<ChannelState>(socket_.get_executor(), s.id);
    if (s.request.method != "CONNECT") ++in_flight_;
    asio::co_spawn(socket_.get_executor(), handle_stream(shared_from_this(), s.id, std::move(s.request)),
                   asio::detached);
  }

  static Task<void> handle_stream(std::shared_ptr<Http2Connection> self, std::int32_t id, HttpRequest req) {
    // The task is named: g++ 12 destroys by-value arguments twice inside a co_await expression.
    const bool connect = req.upgrade == UpgradeKind::Http2ExtendedConnect;
    const bool counted = req.method != "CONNECT";
    HttpRequest kept;
    if (connect) kept = req;
    auto task = self->ctx_.service->handle(std::move(req));
    HttpResponse res = co_await std::move(task);
    if (counted) --self->in_flight_;
    if (res.authenticated) self->note_authenticated();
    if (connect && res.take_over) {
      self->open_channel(id, std::move(res), std::move(kept));
      co_return;
    }
    self->respond(id, std::move(res));
    self->pump();
  }
  // Answers the CONNECT with 200 and no END_STREAM; the stream then carries the session.
  void open_channel(std::int32_t id, HttpResponse res, HttpRequest req) {
    Stream* s = stream(id);
    if (s == nullptr || done_ || !s->channel) return;  // reset while the handler ran
    s->response_headers.clear();
    s->response_headers.emplace_back(":status", "200");
    add_response_headers(*s, res);
    auto nva = header_vector(*s);
    nghttp2_data_provider provider{};
    provider.read_callback = &read_channel;
    if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      kick_writer();
      return;
    }
    s->channel->open = true;
    kick_writer();
    auto backend = std::make_unique<Http2StreamChannel>(shared_from_this(), s->channel);
    UpgradedConnection upgraded{ByteChannel(std::move(backend)), std::string(), std::move(req), Handshake::Answered};
    res.take_over(std::move(upgraded));
    detach_if_only_channels();
  }

  // Lets the data provider go on once there is something to send or the end to mark.
  void resume_channel(ChannelState& c) {
    if (c.deferred && !c.gone && !done_) {
      c.deferred = false;
      nghttp2_session_resume_data(session_, c.id);
    }
    kick_writer();
  }

  void give_back_window(const ChannelState& c, std::size_t n) {
    if (n == 0 || c.gone || done_) return;
    nghttp2_session_consume_stream(session_, c.id, n);
    kick_writer();
  }

  void end_channel(ChannelState& c, boost::system::error_code why) {
    c.gone = true;
    if (!c.read_end) c.read_end = why;
    c.readable.cancel();
    c.writable.cancel();
  }

  class Http2StreamChannel final : public ByteChannel::Backend {
   public:
    Http2StreamChannel(std::shared_ptr<Http2Connection> conn, std::shared_ptr<ChannelState> state)
        : conn_(std::move(conn)), state_(std::move(state)) {}
    ~Http2StreamChannel() override { close(); }

    // The caller may run anywhere; the work is done on the connection's strand.
    Task<ChannelIo> read_some(std::span<char> into) override {
      auto op = asio::co_spawn(conn_->socket_.get_executor(), channel_read(conn_, state_, into), asio::use_awaitable);
      co_return co_await std::move(op);
    }
    Task<ChannelIo> write(std::string_view bytes) override {
      auto op = asio::co_spawn(conn_->socket_.get_executor(), channel_write(conn_, state_, bytes), asio::use_awaitable);
      co_return co_await std::move(op);
    }
    void close() override {
      if (closed_) return;
      closed_ = true;
      asio::post(conn_->socket_.get_executor(), [conn = conn_, state = state_] { conn->channel_close(*state); });
    }
    asio::any_io_executor get_executor() override { return conn_->socket_.get_executor(); }

   private:
    std::shared_ptr<Http2Connection> conn_;
    std::shared_ptr<ChannelState> state_;
    bool closed_ = false;
  };

  static void add_response_headers(Stream& s, const HttpResponse& res) {
    for (const auto& [k, v] : res.headers.items()) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
          name == "content-length")
        continue;
      s.response_headers.emplace_back(std::move(name), v);
    }
  }

  static std::vector<nghttp2_nv> header_vector(Stream& s) {
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : s.response_headers)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    return nva;
  }

  void respond(std::int32_t id, HttpResponse res) {
    Stream* s = stream(id);
    if (s == nullptr || done_ || shut_) return;  // the client reset the stream meanwhile
    answer(*s, std::move(res));
  }

  // Without `reset_unfinished` the caller resets the stream itself when the peer has more to send.
  void answer(Stream& s, HttpResponse res, bool reset_unfinished = true) {
    if (shut_) return;
    const auto id = s.id;
    if (s.channel) {
      // A refused CONNECT: what arrived for the session is dropped.
      nghttp2_session_consume_stream(session_, id, s.channel->unread());
      s.channel.reset();
    }
    s.answered = true;
    if (s.dispatched && s.cost > kStreamCost) {
      // The handler had the head and is done with it: only the stream's record is left.
      ctx_.tracker->release(this, s.cost - kStreamCost);
      heads_held_ -= s.cost - kStreamCost;
      s.cost = kStreamCost;
    }
    s.reset_after_answer = reset_unfinished && !s.end_seen && !s.drain_after_answer;
    s.response_headers.clear();
    s.response_headers.emplace_back(":status", std::to_string(res.status));
    add_response_headers(s, res);
    const std::size_t size = res.body_size();
    const bool streamed = res.body_stream.has_value() && !res.omit_body;
    if (!streamed) s.response_headers.emplace_back("content-length", std::to_string(size));
    const bool body = !res.omit_body && (size > 0 || streamed);
    // Held until sent; a connection that never proved a session may not pass its share.
    std::size_t cost = body ? res.held_body_size() : 0;
    if (streamed) cost += kBodyStreamHold;
    for (const auto& [k, v] : s.response_headers) cost += k.size() + v.size() + kHeaderFieldOverhead;
    if (const auto c = ctx_.tracker->charge(this, cost, authenticated_); c != Charge::Fits && !authenticated_) {
      if (c == Charge::No) {
        shut_for_memory();
        return;
      }
      // The room is on its way: this answer is dropped and its stream refused, to be asked again.
      s.response_headers.clear();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      kick_writer();
      return;
    }
    s.answer_cost = cost;
    auto nva = header_vector(s);
    s.response_parts.clear();
    s.fixed_part = {};
    if (body) {
      s.fixed_part = res.fixed_body;
      if (!res.body.empty()) s.response_parts.push_back(std::move(res.body));
      for (auto& t : res.body_tail)
        if (!t.empty()) s.response_parts.push_back(std::move(t));
    }
    s.response_size = body ? size : 0;
    s.part_sent = 0;
    s.sent = 0;
    s.buffered = body ? size + (streamed ? kBodyStreamHold : 0) : 0;
    response_buffered_ += s.buffered;
    s.last_sent = SteadyClock::now();
    if (streamed) {
      s.source = std::move(res.body_stream);
      s.drained = std::make_shared<asio::steady_timer>(socket_.get_executor(), SteadyClock::time_point::max());
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), body ? &provider : nullptr);
    if (streamed) asio::co_spawn(socket_.get_executor(), take_pieces(shared_from_this(), id, s.drained), asio::detached);
    kick_writer();
  }

  // Moves a streamed body's pieces to its stream one at a time, each once the ones before
  // are out: a peer that reads slowly (or opens no window) holds the producer back. A body
  // that ends before its last piece resets the stream, so the peer never takes the part
  // for the whole.
  static Task<void> take_pieces(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                std::shared_ptr<asio::steady_timer> drained) {
    while (true) {
      Stream* s = self->stream(id);
      if (s == nullptr || self->done_ || !s->source) co_return;
      if (!s->response_parts.empty()) {
        co_await drained->async_wait(kTuple);
        drained->expires_at(SteadyClock::time_point::max());
        continue;
      }
      auto next = s->source->receive();
      auto piece = co_await std::move(next);
      s = self->stream(id);
      if (s == nullptr || self->done_ || !s->source) co_return;
      if (s->response_parts.empty()) s->last_sent = SteadyClock::now();  // a wait for the producer is no stall
      if (!piece) {
        // What came goes out; then the data provider fails the stream (RST_STREAM).
        s->source.reset();
        s->source_cut = true;
        log::emit(log::Level::Debug, "lumvexdb_server",
                  "an answer was cut short after " + std::to_string(s->sent) + " bytes; resetting its stream");
      } else {
        if (!piece->bytes.empty()) s->response_parts.push_back(std::move(piece->bytes));
        if (piece->last) {
          s->source_ended = true;
          s->source.reset();
        }
      }
      if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(self->session_, id);
      }
      self->kick_writer();
    }
  }

  // The answer is out (or will never be): its bytes leave the connection's buffer.
  void release_answer(Stream& s) {
    response_buffered_ -= s.buffered;
    s.buffered = 0;
    ctx_.tracker->release(this, s.answer_cost);
    s.answer_cost = 0;
    s.response_parts = std::list<std::string>();
    s.fixed_part = {};
    s.source.reset();
    return_freed_memory_after(s.sent);
    pump();
  }

  static bool answer_complete(const Stream& s) {
    return s.fixed_part.empty() && s.response_parts.empty() && (s.drained ? s.source_ended : s.sent == s.response_size);
  }

  // nghttp2 asks only for what the peer's windows let out.
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(length, s->fixed_part.size());
    if (n > 0) {
      std::memcpy(buf, s->fixed_part.data(), n);
      s->fixed_part.remove_prefix(n);
    }
    while (n < length && !s->response_parts.empty()) {
      std::string& piece = s->response_parts.front();
      const std::size_t k = std::min(length - n, piece.size() - s->part_sent);
      std::memcpy(buf + n, piece.data() + s->part_sent, k);
      n += k;
      s->part_sent += k;
      if (s->part_sent == piece.size()) {
        s->response_parts.pop_front();
        s->part_sent = 0;
      }
    }
    s->sent += n;
    if (n > 0) s->last_sent = SteadyClock::now();
    if (answer_complete(*s)) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      self->release_answer(*s);
      return static_cast<ssize_t>(n);
    }
    if (s->fixed_part.empty() && s->response_parts.empty() && s->drained) {
      if (s->source_cut) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
      // Out of pieces: the next is asked for, and the data waits for it.
      s->drained->cancel();
      if (n == 0) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_channel(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(id);
    if (s == nullptr || !s->channel) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& c = *s->channel;
    const std::size_t pending = c.outbox.size() - c.out_at;
    if (pending == 0 && !c.closed) {
      c.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, pending);
    std::memcpy(buf, c.outbox.data() + c.out_at, n);
    c.out_at += n;
    c.taken += n;
    c.last_taken = SteadyClock::now();
    if (c.out_at == c.outbox.size()) {
      c.outbox.clear();
      c.out_at = 0;
      if (c.closed) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    if (n > 0) c.writable.cancel();
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (!self->authenticated_ && self->streams_.size() >= kUnauthenticatedStreams)
      return self->refuse_stream(frame->hd.stream_id);
    if (!self->may_hold_head(kStreamCost)) return self->refuse_stream(frame->hd.stream_id);
    if (const auto c = self->ctx_.tracker->charge(self, kStreamCost); c != Charge::Fits)
      return self->refuse_stream_for_memory(c, frame->hd.stream_id);
    self->heads_held_ += kStreamCost;
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    s->cost = kStreamCost;
    s->request.version = HttpVersion::Http2;
    s->request.peer = self->peer_;
    self->streams_[s->id] = std::move(s);
    self->open_streams_ = self->streams_.size();
    ++self->streams_this_turn_;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // Trailers are not kept.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = self->stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    // Counted as decoded: a field the peer sent as one byte from the compression table still
    // costs its full size, so the list a stream keeps never passes the advertised limit.
    const std::size_t field = namelen + valuelen + kHeaderFieldOverhead;
    s->header_bytes += field;
    if (s->header_bytes > kMaxHeaderList) return self->header_list_too_large(*s);
    if (!self->may_hold_head(field)) return self->refuse_stream(s->id);
    if (const auto c = self->ctx_.tracker->charge(self, field); c != Charge::Fits)
      return self->refuse_stream_for_memory(c, s->id);
    s->cost += field;
    self->heads_held_ += field;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = s->request;
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      req.target = v;
    } else if (n == ":authority") {
      if (!req.headers.contains("host")) req.headers.add("host", v);
    } else if (n == ":protocol") {
      req.connect_protocol = v;
    } else if (n == ":scheme") {
    } else if (n == "host") {
      req.headers.set("host", v);
    } else if (n == "cookie") {
      // HTTP/2 may split the cookie into several fields; readers see the one HTTP/1.1 line.
      if (!s->cookie.empty()) s->cookie += "; ";
      s->cookie += v;
    } else {
      req.headers.add(std::string(n), std::move(v));
    }
    // Enough new streams for one turn: the rest of the bytes wait for the next.
    return self->streams_this_turn_ > kStreamsPerTurn ? NGHTTP2_ERR_PAUSE : 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(id);
    if (s != nullptr && s->channel && !s->channel->closed) {
      // The connection window never waits for one socket reader; its own stream window
      // bounds what waits here.
      nghttp2_session_consume_connection(self->session_, len);
      s->channel->inbox.append(reinterpret_cast<const char*>(data), len);
      s->channel->readable.cancel();
      return 0;
    }
    if (s == nullptr || s->channel) {
      nghttp2_session_consume_connection(self->session_, len);
      nghttp2_session_consume_stream(self->session_, id, len);
      return 0;
    }
    return self->body_bytes(*s, data, len);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->settings_seen_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self->stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end) s->end_seen = true;
    if (end && s->channel && !s->channel->read_end) {
      s->channel->read_end = asio::error::eof;
      s->channel->readable.cancel();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
      self->head_complete(*s);
      return 0;
    }
    if (end) self->body_complete(*s);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // The answer is complete while the peer still sends: ask it to stop, without error.
    Stream* s = self->stream(frame->hd.stream_id);
    if (s != nullptr) s->answer_taken = true;
    self->wake_answer_waiter();
    if (s != nullptr && s->reset_after_answer && !s->end_seen)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* s = self->stream(id);
    if (s == nullptr) return 0;
    // Closed before the peer ended its side: a reset, whatever its code.
    if (s->channel) self->end_channel(*s->channel, asio::error::connection_reset);
    self->release_held(*s);
    self->response_buffered_ -= s->buffered;
    self->ctx_.tracker->release(self, s->cost + s->answer_cost);
    self->heads_held_ -= s->cost;
    if (s->answered && answer_complete(*s)) self->ctx_.tracker->progressed(self);
    s->source.reset();
    if (s->drained) s->drained->cancel();
    // Its held-back stream window dies with it; the connection's share is repaid below.
    s->owed = 0;
    self->streams_.erase(id);
    self->open_streams_ = self->streams_.size();
    self->wake_answer_waiter();
    if (self->streams_.empty()) self->idle_since_ = SteadyClock::now();
    self->repay_windows();
    self->pump();
    self->detach_if_only_channels();
    return 0;
  }

  // ---- time limits ----

  SteadyClock::duration tick() const {
    const auto& o = ctx_.options;
    auto shortest = std::min({o.http2_settings_timeout, o.http2_idle_timeout, o.http2_unauthenticated_idle_timeout,
                              o.request_head_timeout, o.request_body_timeout, o.write_stall_timeout});
    return std::clamp<SteadyClock::duration>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
  }

  static Task<void> watch(std::shared_ptr<Http2Connection> self) {
    const auto step = self->tick();
    while (!self->done_) {
      self->watchdog_.expires_after(step);
      co_await self->watchdog_.async_wait(kTuple);
      if (self->done_ || self->session_ == nullptr) continue;
      self->check_limits();
    }
  }

  // Sends GOAWAY; the connection closes once it is out (or the write stall closes it).
  void terminate(std::uint32_t code) {
    if (terminating_) return;
    terminating_ = true;
    goaway_sent_ = true;
    nghttp2_session_terminate_session(session_, code);
    kick_writer();
  }

  void check_limits() {
    const auto now = SteadyClock::now();
    const auto& o = ctx_.options;
    if (write_started_ && now - *write_started_ > o.write_stall_timeout) {
      log::emit(log::Level::Trace, "lumvexdb_server", "failed to serve connection: the peer stopped reading");
      close();
      return;
    }
    if (terminating_) return;
    if (!settings_seen_ && now - started_ > o.http2_settings_timeout) {
      terminate(NGHTTP2_SETTINGS_TIMEOUT);
      return;
    }
    if (streams_.empty()) {
      // Until a stream proves a session the connection's age counts too, not only its last stream.
      const bool expired = now - idle_since_ > o.http2_idle_timeout ||
                           (!authenticated_ && now - started_ > o.http2_unauthenticated_idle_timeout);
      if (!goaway_sent_ && expired) send_goaway();
      return;
    }
    std::vector<std::int32_t> stalled;
    std::vector<std::int32_t> slow;
    for (const auto& [id, s] : streams_) {
      if (s->channel) {
        const auto& c = *s->channel;
        if (c.open && c.outbox.size() > c.out_at && now - c.last_taken > o.write_stall_timeout) stalled.push_back(id);
        continue;
      }
      if (s->answered) {
        // A body still being made may wait for its producer; only bytes the peer leaves
        // unread make a stall.
        const bool unread =
            s->buffered > 0 && (!s->drained || !s->fixed_part.empty() || !s->response_parts.empty());
        if (unread && now - s->last_sent > o.write_stall_timeout)
          stalled.push_back(id);
        else if (s->buffered == 0 && !s->end_seen && now - s->last_data > o.request_body_timeout)
          stalled.push_back(id);  // answered, and the rest of its body stopped coming
        continue;
      }
      if (s->ready || s->end_seen || s->phase == Stream::Phase::Refused) continue;
      if (!s->head_done) {
        // A header block cut off mid-way blocks every other frame of the connection.
        if (now - s->last_data > o.request_head_timeout) {
          terminate(NGHTTP2_NO_ERROR);
          return;
        }
        continue;
      }
      if (now - s->last_data > o.request_body_timeout) slow.push_back(id);
    }
    for (const auto id : stalled) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    for (const auto id : slow) {
      if (Stream* s = stream(id)) {
        s->phase = Stream::Phase::Refused;
        drop_body(*s);
        answer(*s, text_response(408, "Request body not received in time"));
      }
    }
    if (!stalled.empty() || !slow.empty()) kick_writer();
  }
  tcp::socket socket_;
  PeerAddress peer_;
  ConnectionContext ctx_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  bool writing_ = false;
  bool goaway_sent_ = false;
  bool stop_requested_ = false;
  bool done_ = false;
  bool detached_ = false;  // left the tracker: only socket streams remain at shutdown
  asio::steady_timer* writer_waiter_ = nullptr;
  // The limits' clock: one timer looks at every deadline of the connection.
  asio::steady_timer watchdog_;
  SteadyClock::time_point started_ = SteadyClock::now();
  SteadyClock::time_point idle_since_ = SteadyClock::now();
  std::optional<SteadyClock::time_point> write_started_;
  bool settings_seen_ = false;
  bool terminating_ = false;
  std::size_t held_ = 0;       // request body bytes kept for streams not handed on yet
  std::size_t conn_owed_ = 0;  // connection window held back while held_ is over its share
  std::size_t response_buffered_ = 0;  // answer bytes not sent yet
  std::atomic<std::size_t> in_flight_{0};     // handlers running
  std::atomic<std::size_t> open_streams_{0};  // streams_.size(), for the accept loop
  bool authenticated_ = false;  // a stream carried a live session or the launch secret
  bool shut_ = false;           // closed for passing the memory budget
  unsigned oversized_lists_ = 0;
  std::int32_t answer_first_ = 0;  // decoding paused: this stream's answer goes out first
  asio::steady_timer* answer_waiter_ = nullptr;
  std::size_t heads_held_ = 0;  // the open streams' costs: their records and request heads
  std::size_t streams_this_turn_ = 0;
  std::size_t refused_this_turn_ = 0;
  FrameBoundaries frames_;
  std::string held_head_;  // at most 8 bytes: the start of a frame head
  std::deque<std::int32_t> pending_;   // ready streams waiting for room in the answer buffer
};

}  // namespace

void start_http2_connection(tcp::socket socket, std::string preread, PeerAddress peer, ConnectionContext ctx) {
  std::make_shared<Http2Connection>(std::move(socket), std::move(peer), std::move(ctx))->start(std::move(preread));
}

}  // namespace lumvex::server
