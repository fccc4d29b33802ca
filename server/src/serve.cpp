#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lumvex/core/heap_trim.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/server/upgrade.hpp"
#include "serving.hpp"

namespace lumvex::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServeLog = "lumvexdb_server";
// How often a full accept loop looks again for room.
constexpr std::chrono::milliseconds kFullRecheck{50};
// Queued connections taken without waiting after each waiting accept.
constexpr std::size_t kAcceptsPerTurn = 64;
// Descriptors the batch of accepts leaves to the waiting accept once they have run short.
constexpr std::size_t kDescriptorMargin = 8;

// ---- shutdown signal ----

void ShutdownSender::State::fire() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    f = std::move(on_fire_);
  }
  if (f) f();
}

void ShutdownSender::State::subscribe(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      on_fire_ = std::move(f);
      return;
    }
  }
  f();
}

bool ShutdownSender::State::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<State>()) {}
ShutdownSender::ShutdownSender(ShutdownSender&&) noexcept = default;
ShutdownSender& ShutdownSender::operator=(ShutdownSender&& o) noexcept {
  if (this != &o) {
    if (state_) state_->fire();
    state_ = std::move(o.state_);
  }
  return *this;
}
ShutdownSender::~ShutdownSender() {
  if (state_) state_->fire();
}
void ShutdownSender::send() {
  if (state_) state_->fire();
}

// ---- tracker ----

ConnectionTracker::ConnectionTracker() : ConnectionTracker(MemoryBudget{SIZE_MAX, SIZE_MAX}) {}
ConnectionTracker::ConnectionTracker(MemoryBudget budget) : budget_(budget) {}

ConnectionTracker::Entry* ConnectionTracker::find(const Connection* c) {
  auto it = seq_of_.find(c);
  if (it == seq_of_.end()) return nullptr;
  return &by_join_.at(it->second);
}

void ConnectionTracker::mark_closing(Entry& e) {
  if (e.closing) return;
  e.closing = true;
  ++closing_;
  freeing_ += e.bytes;
  if (!e.authenticated) freeing_unauthenticated_ += e.bytes;
}

void ConnectionTracker::uncount(Entry& e, std::size_t n) {
  n = std::min(n, e.bytes);
  e.bytes -= n;
  total_ -= n;
  if (!e.authenticated) unauthenticated_ -= n;
  if (e.closing) {
    freeing_ -= n;
    if (!e.authenticated) freeing_unauthenticated_ -= n;
  }
}

void ConnectionTracker::join(const std::shared_ptr<Connection>& c) {
  bool stop_now = false;
  {
    std::lock_guard lock(mu_);
    const auto seq = next_join_++;
    by_join_[seq] = Entry{c, SteadyClock::now()};
    seq_of_[c.get()] = seq;
    stop_now = stopping_;
  }
  if (stop_now) c->graceful_stop();
}

void ConnectionTracker::leave(const Connection* c) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    auto it = seq_of_.find(c);
    if (it != seq_of_.end()) {
      Entry& e = by_join_.at(it->second);
      uncount(e, e.bytes);
      if (e.closing) --closing_;
      by_join_.erase(it->second);
      seq_of_.erase(it);
    }
    if (by_join_.empty()) notify = on_empty_;
  }
  if (notify) notify();
}

std::size_t ConnectionTracker::count() const {
  std::lock_guard lock(mu_);
  return by_join_.size();
}

std::size_t ConnectionTracker::open_count() const {
  std::lock_guard lock(mu_);
  return by_join_.size() - closing_;
}

void ConnectionTracker::authenticated(const Connection* c) {
  std::lock_guard lock(mu_);
  Entry* e = find(c);
  if (e == nullptr || e->authenticated) return;
  e->authenticated = true;
  unauthenticated_ -= e->bytes;
  if (e->closing) freeing_unauthenticated_ -= e->bytes;
}

void ConnectionTracker::progressed(const Connection* c) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(c)) e->last_progress = SteadyClock::now();
}

namespace {
// Lower goes first; none for a connection that may not be closed at all.
std::optional<int> eviction_tier(bool authenticated, const Connection& c) {
  if (!authenticated) return c.busy() ? 1 : 0;
  if (c.idle()) return 2;
  return std::nullopt;
}
}  // namespace

bool ConnectionTracker::any_evictable() const {
  std::vector<std::pair<bool, std::shared_ptr<Connection>>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [seq, e] : by_join_) {
      if (e.closing) continue;
      if (!e.authenticated) return true;
      if (auto c = e.connection.lock()) all.emplace_back(e.authenticated, std::move(c));
    }
  }
  for (const auto& [authenticated, c] : all)
    if (eviction_tier(authenticated, *c)) return true;
  return false;
}

bool ConnectionTracker::evict_least_useful() {
  struct Candidate {
    int tier;
    SteadyClock::time_point progress;
    std::uint64_t seq;
    std::shared_ptr<Connection> connection;
  };
  std::vector<Candidate> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [seq, e] : by_join_) {
      if (e.closing) continue;
      auto c = e.connection.lock();
      if (!c) continue;
      if (auto tier = eviction_tier(e.authenticated, *c)) all.push_back(Candidate{*tier, e.last_progress, seq, c});
    }
  }
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.tier, a.progress, a.seq) < std::tie(b.tier, b.progress, b.seq);
  });
  for (auto& k : all) {
    if (k.tier < 2) {
      k.connection->force_close();
    } else if (!k.connection->close_if_idle()) {
      continue;  // a request came in meanwhile
    }
    std::lock_guard lock(mu_);
    if (auto it = by_join_.find(k.seq); it != by_join_.end()) mark_closing(it->second);
    return true;
  }
  return false;
}

ConnectionTracker::Charge ConnectionTracker::charge(const Connection* c, std::size_t n, bool already_held) {
  if (n == 0) return Charge::Fits;
  std::vector<std::shared_ptr<Connection>> victims;
  Charge result = Charge::No;
  {
    std::lock_guard lock(mu_);
    Entry* e = find(c);
    if (e == nullptr) return Charge::Fits;  // left early at shutdown: nothing counts it any more
    // A head or a short answer always fits: the connection cap bounds what all of them hold
    // that way, and a client at work is never turned away because others filled the budget
    // with bodies.
    if (!e->closing && e->bytes + n <= budget_.always_fits) {
      e->bytes += n;
      total_ += n;
      if (!e->authenticated) unauthenticated_ += n;
      return Charge::Fits;
    }
    auto room = [&](std::size_t held, std::size_t held_unauthenticated) {
      return held + n <= budget_.total && (e->authenticated || held_unauthenticated + n <= budget_.unauthenticated);
    };
    // Room once the closing connections have freed what they hold.
    auto room_once_freed = [&] {
      return room(total_ - freeing_, unauthenticated_ - freeing_unauthenticated_);
    };
    // Unauthenticated holders older than the one asking (any, when it is authenticated). One
    // that holds only a head or a short answer stays: closing it frees next to nothing, and
    // it is most likely a client at work (all of them at the connection cap hold a small
    // part of the budget).
    auto may_go = [&](const Entry& v) {
      return !v.authenticated && !v.closing && v.bytes > 0 && v.bytes >= budget_.always_fits &&
             !v.connection.expired();
    };
    if (!e->closing && !room(total_, unauthenticated_) && !room_once_freed()) {
      std::size_t older = 0;
      for (const auto& [seq, v] : by_join_) {
        if (&v == e && !e->authenticated) break;
        if (may_go(v)) older += v.bytes;
      }
      // Closed only when that makes room: one that needs more than the share alone is refused.
      if (room(total_ - freeing_ - older, unauthenticated_ - freeing_unauthenticated_ - older)) {
        for (auto& [seq, v] : by_join_) {
          if ((&v == e && !e->authenticated) || room_once_freed()) break;
          if (!may_go(v)) continue;
          if (auto conn = v.connection.lock()) victims.push_back(std::move(conn));
          mark_closing(v);
        }
      }
    }
    if (!e->closing) {
      if (room(total_, unauthenticated_))
        result = Charge::Fits;
      else if (room_once_freed())
        result = Charge::Wait;
    }
    if (result == Charge::Fits || already_held) {
      e->bytes += n;
      total_ += n;
      if (!e->authenticated) unauthenticated_ += n;
      if (e->closing) {
        freeing_ += n;
        if (!e->authenticated) freeing_unauthenticated_ += n;
      }
    }
  }
  if (!victims.empty())
    log::emit(log::Level::Debug, kServeLog,
              "closing " + std::to_string(victims.size()) + " unauthenticated connection(s) over the memory budget");
  for (auto& v : victims) v->force_close();
  return result;
}

void ConnectionTracker::release(const Connection* c, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  if (Entry* e = find(c)) uncount(*e, n);
}

void ConnectionTracker::on_empty(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_empty_ = std::move(f);
}

void ConnectionTracker::stop_all() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [k, e] : by_join_)
      if (auto c = e.connection.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->graceful_stop();
}

void ConnectionTracker::force_all() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : by_join_)
      if (auto c = e.connection.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->force_close();
}

// ---- byte channel ----

namespace {

// An upgraded HTTP/1.1 connection: the socket itself.
class TcpChannel final : public ByteChannel::Backend {
 public:
  // A zero stall limit lets a write wait for ever.
  explicit TcpChannel(tcp::socket socket, std::chrono::milliseconds write_stall = {})
      : socket_(std::move(socket)), write_stall_(write_stall) {}

  Task<ChannelIo> read_some(std::span<char> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    co_return ChannelIo{ec, n};
  }
  Task<ChannelIo> write(std::string_view bytes) override {
    if (write_stall_.count() == 0) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
      co_return ChannelIo{ec, n};
    }
    // A reader that stops reading ends the socket once no byte has gone out for the stall limit.
    std::size_t done = 0;
    asio::steady_timer timer(socket_.get_executor());
    while (done < bytes.size()) {
      auto stall = std::make_shared<StallState>();
      timer.expires_after(write_stall_);
      timer.async_wait([this, stall](const beast::error_code& tec) {
        if (tec || stall->finished) return;
        stall->stalled = true;
        close();
      });
      auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done), kTuple);
      stall->finished = true;
      timer.cancel();
      done += n;
      if (stall->stalled) co_return ChannelIo{asio::error::timed_out, done};
      if (ec) co_return ChannelIo{ec, done};
    }
    co_return ChannelIo{{}, done};
  }
  void close() override {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  tcp::socket* socket() override { return &socket_; }
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

 private:
  struct StallState {
    bool finished = false;
    bool stalled = false;
  };
  tcp::socket socket_;
  std::chrono::milliseconds write_stall_;
};

}  // namespace

ByteChannel::ByteChannel(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
ByteChannel::ByteChannel(tcp::socket socket) : backend_(std::make_unique<TcpChannel>(std::move(socket))) {}
ByteChannel::ByteChannel(ByteChannel&&) noexcept = default;
ByteChannel& ByteChannel::operator=(ByteChannel&& o) noexcept {
  if (this != &o) {
    if (backend_) backend_->close();
    backend_ = std::move(o.backend_);
  }
  return *this;
}
ByteChannel::~ByteChannel() {
  if (backend_) backend_->close();
}

Task<ChannelIo> ByteChannel::read_some(std::span<char> into) {
  if (!backend_) co_return ChannelIo{asio::error::bad_descriptor, 0};
  auto op = backend_->read_some(into);
  co_return co_await std::move(op);
}
Task<ChannelIo> ByteChannel::write(std::string_view bytes) {
  if (!backend_) co_return ChannelIo{asio::error::bad_descriptor, 0};
  auto op = backend_->write(bytes);
  co_return co_await std::move(op);
}
void ByteChannel::close() {
  if (backend_) backend_->close();
}
tcp::socket* ByteChannel::socket() { return backend_ ? backend_->socket() : nullptr; }
asio::any_io_executor ByteChannel::get_executor() const {
  return backend_ ? backend_->get_executor() : asio::any_io_executor();
}

HttpResponse over_budget_response() {
  return text_response(503, "Server busy: too much request data is waiting; try again shortly");
}

// ---- HTTP/1.1 ----

namespace {

// After a refusal the rest of the body is read and dropped for a moment, so the close does
// not reset the connection before the client has read the answer; never longer or more.
constexpr std::chrono::seconds kDiscardLinger{2};
constexpr std::size_t kDiscardMaxBytes = 1024 * 1024;
// How long a body waits for room in the memory budget that closing connections free.
constexpr std::chrono::milliseconds kRoomPause{10};
constexpr int kRoomTries = 50;

HttpRequest head_request(const http::request<http::string_body>& msg, const PeerAddress& peer) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer = peer;
  if (msg.version() == 11 && beast::iequals(msg[http::field::upgrade], "websocket"))
    req.upgrade = UpgradeKind::Http1Upgrade;
  return req;
}

HttpRequest to_request(http::request<http::string_body>&& msg, const PeerAddress& peer) {
  HttpRequest req = head_request(msg, peer);
  req.body = std::move(msg.body());
  return req;
}

// An answer's body as its pieces, handed to the socket as one buffer sequence, so a large
// answer written in pieces is never joined first.
struct PiecesBody {
  struct value_type {
    std::string_view fixed;  // lives as long as the process
    std::string head;
    std::vector<std::string> tail;
  };
  static std::uint64_t size(const value_type& v) {
    std::uint64_t n = v.fixed.size() + v.head.size();
    for (const auto& t : v.tail) n += t.size();
    return n;
  }
  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const_buffers_type b;
      b.reserve(2 + v_.tail.size());
      if (!v_.fixed.empty()) b.emplace_back(v_.fixed.data(), v_.fixed.size());
      if (!v_.head.empty()) b.emplace_back(v_.head.data(), v_.head.size());
      for (const auto& t : v_.tail)
        if (!t.empty()) b.emplace_back(t.data(), t.size());
      if (b.empty()) return boost::none;
      return std::make_pair(std::move(b), false);
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

http::response<PiecesBody> to_beast(HttpResponse&& res, unsigned version, bool keep_alive) {
  http::response<PiecesBody> out{static_cast<http::status>(res.status), version};
  for (auto& [k, v] : res.headers.items()) out.insert(k, v);
  const auto length = res.body_size();
  if (res.omit_body) {
    out.content_length(length);
  } else {
    out.body().fixed = res.fixed_body;
    out.body().head = std::move(res.body);
    out.body().tail = std::move(res.body_tail);
    out.prepare_payload();
  }
  out.keep_alive(keep_alive);
  return out;
}

// A body is framed by Content-Length or by a lone "chunked" coding, never both: a request a
// proxy in front could frame differently is refused rather than guessed at.
bool unambiguous_framing(const http::request<http::string_body>& head) {
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++codings;
    coding = f.value();
  }
  if (codings == 0) return true;
  if (codings > 1 || head.count(http::field::content_length) > 0) return false;
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  return beast::iequals(coding, "chunked");
}

// The parser's own refusals of a head whose body length cannot be known.
bool is_framing_error(const beast::error_code& ec) {
  return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
         ec == http::error::multiple_content_length;
}

HttpResponse bad_framing_response() {
  return text_response(400, "Bad request: Content-Length or Transfer-Encoding not understood");
}

// Bytes a connection holds for one request (its head, its body) or one answer, counted
// against the process's memory budget while it holds them.
class HeldCharge {
 public:
  HeldCharge(ConnectionTracker& tracker, const Connection* c) : tracker_(tracker), c_(c) {}
  ~HeldCharge() { release(); }
  HeldCharge(const HeldCharge&) = delete;
  HeldCharge& operator=(const HeldCharge&) = delete;
  // Counts up to `size` bytes in all. With `already_held` they count whatever the answer.
  ConnectionTracker::Charge cover(std::size_t size, bool already_held = false) {
    if (size <= held_) return ConnectionTracker::Charge::Fits;
    const auto c = tracker_.charge(c_, size - held_, already_held);
    if (c == ConnectionTracker::Charge::Fits || already_held) held_ = size;
    return c;
  }
  void release() {
    tracker_.release(c_, held_);
    held_ = 0;
  }

 private:
  ConnectionTracker& tracker_;
  const Connection* c_;
  std::size_t held_ = 0;
};

// An answer's memory as the budget counts it: its first part, its fields and, for a body
// still being made, what its stream may hold at once.
std::size_t answer_cost(const HttpResponse& res) {
  std::size_t n = res.omit_body ? 0 : res.held_body_size();
  if (res.body_stream && !res.omit_body) n += kBodyStreamHold;
  for (const auto& [k, v] : res.headers.items()) n += k.size() + v.size() + 32;
  return n;
}

// How long the connection's current wait may take, kept by one timer that is not cancelled
// around every read and write: one that fires before the bound waits again for the later
// bound. A timer armed and cancelled for each operation cost a kernel timer update and a
// pass of the I/O loop each time.
class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LazyDeadline(const asio::any_io_executor& ex) : timer_(ex) {}
  // The owner keeps this alive; `on_expiry` runs on the timer's executor once a bound passes.
  void bind(std::weak_ptr<void> owner, std::function<void()> on_expiry) {
    owner_ = std::move(owner);
    on_expiry_ = std::move(on_expiry);
  }
  void expires_after(Clock::duration d) {
    due_ = Clock::now() + d;
    expired_ = false;
    if (!waiting_ || due_ < waiting_until_) wait_until(due_);
  }
  void expires_never() noexcept { due_ = Clock::time_point::max(); }
  // The last bound passed: what waited was cancelled, and nothing more may be waited for.
  bool expired() const noexcept { return expired_; }
  void cancel() {
    due_ = Clock::time_point::max();
    waiting_ = false;
    timer_.cancel();
  }

 private:
  void wait_until(Clock::time_point t) {
    waiting_ = true;
    waiting_until_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this, owner = owner_](const beast::error_code& ec) {
      const auto alive = owner.lock();
      // Aborted: the owner is gone, or a sooner bound took this wait's place.
      if (!alive || ec) return;
      waiting_ = false;
      if (due_ == Clock::time_point::max()) return;
      if (Clock::now() < due_) {
        wait_until(due_);
        return;
      }
      expired_ = true;
      if (on_expiry_) on_expiry_();
    });
  }

  asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> on_expiry_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point waiting_until_{};
  bool waiting_ = false;
  bool expired_ = false;
};

class Http1Connection final : public Connection, public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, PeerAddress peer, ConnectionContext ctx)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), peer_(std::move(peer)), ctx_(std::move(ctx)) {}

  void start() {
    ctx_.tracker->join(shared_from_this());
    deadline_.bind(weak_from_this(), [this] {
      beast::error_code ec;
      socket_.cancel(ec);
    });
    // Answers are first written at once, without waiting: one that fits in the socket's
    // buffer then needs no pass of the I/O loop.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached);
  }

  void graceful_stop() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      beast::error_code ec;
      if (self->idle_) self->socket_.cancel(ec);
    });
  }
  void force_close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      beast::error_code ec;
      self->socket_.shutdown(tcp::socket::shutdown_both, ec);
      self->socket_.close(ec);
    });
  }
  bool busy() const override { return handling_.load(); }
  bool idle() const override { return awaiting_head_.load(); }
  bool close_if_idle() override {
    if (!awaiting_head_.exchange(false)) return false;
    force_close();
    return true;
  }

 private:
  static Task<void> run(std::shared_ptr<Http1Connection> self) {
    try {
      co_await self->serve();
    } catch (const std::exception& e) {
      log::emit(log::Level::Trace, kServeLog, std::string("failed to serve connection: ") + e.what());
    }
    self->awaiting_head_ = false;
    self->handling_ = false;
    self->deadline_.cancel();
    beast::error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_send, ec);
    self->socket_.close(ec);
    self->ctx_.tracker->leave(self.get());
  }

  // Reads until the bytes can no longer be the HTTP/2 preface, or are it.
  Task<bool> sniff_http2() {
    while (true) {
      auto data = buffer_.data();
      std::string_view got(static_cast<const char*>(data.data()), data.size());
      const auto n = std::min(got.size(), kHttp2Preface.size());
      if (got.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
      if (got.size() >= kHttp2Preface.size()) co_return true;
      auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(4096), kTuple);
      if (deadline_.expired()) throw beast::system_error(beast::error::timeout);
      if (ec) throw beast::system_error(ec);
      buffer_.commit(read);
    }
  }

  Task<void> serve() {
    idle_ = true;
    if (stopping_) co_return;  // told to stop before it started
    awaiting_head_ = true;
    // One bound from the first byte to the end of the first head, whatever the bytes turn
    // out to be: re-armed for each read, a byte at a time would hold the connection.
    deadline_.expires_after(ctx_.options.request_head_timeout);
    const bool http2 = co_await sniff_http2();
    awaiting_head_ = false;
    if (http2) {
      auto data = buffer_.data();
      std::string preread(static_cast<const char*>(data.data()), data.size());
      deadline_.cancel();
      if (stopping_) co_return;
      start_http2_connection(handed_over_socket(), std::move(preread), peer_, ctx_);
      co_return;
    }
    bool first_head = true;
    while (!stopping_) {
      idle_ = buffer_.size() == 0;
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      // No limit yet: a declared length is judged against the route's limit once the head
      // names the path, so the route gets to answer instead of the connection being dropped.
      parser.body_limit(boost::none);
      if (!first_head) deadline_.expires_after(ctx_.options.request_head_timeout);
      first_head = false;
      awaiting_head_ = true;
      // Counted while it arrives, as a body is: the fields parsed so far and the buffer that
      // holds the rest. Once complete it is the handler's, like the body.
      HeldCharge head_charge(*ctx_.tracker, this);
      std::size_t head_bytes = 0;
      beast::error_code ec;
      auto head_room = ConnectionTracker::Charge::Fits;
      while (!parser.is_header_done()) {
        // The bound may also pass while room is waited for, with no read to cancel.
        if (deadline_.expired()) {
          ec = beast::error::timeout;
          break;
        }
        auto [rec, n] = co_await http::async_read_some(socket_, buffer_, parser, kTuple);
        if (deadline_.expired()) rec = beast::error::timeout;
        if (rec) {
          ec = rec;
          break;
        }
        head_bytes += n;
        head_room = co_await find_room(head_charge, buffer_.capacity() + head_bytes);
        if (head_room != ConnectionTracker::Charge::Fits) break;
      }
      awaiting_head_ = false;
      idle_ = false;
      if (ec) {
        if (is_framing_error(ec)) {
          co_await refuse_and_close(bad_framing_response());
          co_return;
        }
        if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
            ec != beast::error::timeout)
          log::emit(log::Level::Trace, kServeLog, "failed to serve connection: " + ec.message());
        co_return;
      }
      deadline_.expires_never();
      if (head_room != ConnectionTracker::Charge::Fits) {
        // As over HTTP/2: a peer that never proved a session and has nothing older to give
        // way is closed; otherwise the request is refused and the connection closed.
        if (head_room == ConnectionTracker::Charge::No && !authenticated_) co_return;
        co_await refuse_for_memory();
        co_return;
      }
      head_charge.release();
      const auto& head = parser.get();
      if (!unambiguous_framing(head)) {
        co_await refuse_and_close(bad_framing_response());
        co_return;
      }
      // The guards run on the head alone, so a refused request's body is never read.
      const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
      if (has_body) {
        // Named: the guard holds the head by reference while it runs.
        const HttpRequest guarded = head_request(head, peer_);
        auto guarding = ctx_.service->guard_head(guarded);
        auto verdict = co_await std::move(guarding);
        if (verdict.authenticated) note_authenticated();
        if (verdict.refusal) {
          co_await refuse_and_close(std::move(*verdict.refusal));
          co_return;
        }
      }
      const std::string target(head.target());
      const std::string_view path = std::string_view(target).substr(0, target.find('?'));
      const auto limit = ctx_.service->body_limit(head.method_string(), path);
      parser.body_limit(limit);
      // A declared length above the limit is refused before any of the body is read.
      bool too_large = parser.content_length() && *parser.content_length() > limit;
      std::uint64_t dropped = too_large ? *parser.content_length() : 0;
      HeldCharge charge(*ctx_.tracker, this);
      // The parser sets aside a declared length at once, so all of it is counted first.
      if (has_body && !too_large && parser.content_length() && !co_await cover_body(charge, *parser.content_length())) {
        co_await refuse_for_memory();
        co_return;
      }
      if (has_body && !too_large && beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        if (!co_await write_answer(cont)) co_return;
      }
      if (has_body && !too_large) {
        const auto read = co_await read_body(parser, charge);
        if (read == BodyRead::TimedOut) {
          // The connection is closed after this answer, so no client takes it as a cue to re-send.
          auto res = to_beast(text_response(408, "Request body not received in time"), 11, false);
          co_await write_answer(res);
          co_return;
        }
        if (read == BodyRead::OverBudget) {
          co_await refuse_for_memory();
          co_return;
        }
        if (read == BodyRead::Failed) co_return;
        too_large = read == BodyRead::TooLarge;
        // The parser stops once a chunk would pass the limit: the body is longer than that.
        if (too_large) dropped = std::max<std::uint64_t>(parser.get().body().size(), limit + std::uint64_t{1});
      }
      // The handler owns the body from here.
      charge.release();
      HeldCharge answer_charge(*ctx_.tracker, this);
      if (too_large) {
        // The route answers with its own error; the unread rest of the body ends the connection.
        auto msg = parser.release();
        msg.body().clear();
        HttpRequest request = to_request(std::move(msg), peer_);
        request.body_too_large = true;
        request.dropped_body_bytes = dropped;
        handling_ = true;
        auto task = ctx_.service->handle(std::move(request));
        HttpResponse answer = co_await std::move(task);
        if (answer.authenticated) note_authenticated();
        if (co_await hold_answer(answer_charge, answer) == AnswerRoom::None) co_return;
        auto sending = send_answer(std::move(answer), 11, false);
        if ((co_await std::move(sending)).complete) co_await discard_rest();
        co_return;
      }
      auto msg = parser.release();
      const bool keep_alive = msg.keep_alive();
      const unsigned version = msg.version();
      HttpRequest request = to_request(std::move(msg), peer_);
      const bool upgrade = request.upgrade == UpgradeKind::Http1Upgrade;
      HttpRequest kept;
      if (upgrade) kept = request;
      handling_ = true;
      auto task = ctx_.service->handle(std::move(request));
      HttpResponse res = co_await std::move(task);
      if (res.authenticated) note_authenticated();
      if (upgrade && res.take_over) {
        // The socket session owns the connection from here; it is no longer tracked.
        auto data = buffer_.data();
        std::string preread(static_cast<const char*>(data.data()), data.size());
        UpgradedConnection upgraded{
            ByteChannel(std::make_unique<TcpChannel>(handed_over_socket(), ctx_.options.write_stall_timeout)),
            std::move(preread), std::move(kept), Handshake::AnswerToWrite};
        res.take_over(std::move(upgraded));
        co_return;
      }
      const auto room = co_await hold_answer(answer_charge, res);
      if (room == AnswerRoom::None) co_return;
      const bool keep = keep_alive && !stopping_ && room == AnswerRoom::Held;
      auto sending = send_answer(std::move(res), version, keep);
      const Sent sent = co_await std::move(sending);
      if (sent.complete) ctx_.tracker->progressed(this);
      answer_charge.release();
      handling_ = false;
      // The buffer the head grew is given back too, so an idle connection keeps none of it.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      return_freed_memory_after(sent.bytes);
      if (!sent.complete || !sent.keep_alive) co_return;
    }
  }

  // Counts the answer until it is sent, as over HTTP/2: for a connection that proved a
  // session it is counted whatever the budget. Otherwise it waits a moment for room that
  // closing connections free; with none it gives way to a refusal (and the connection closes
  // after it), or, when nothing older could give way, the connection closes unanswered.
  enum class AnswerRoom : std::uint8_t { Held, Refused, None };
  Task<AnswerRoom> hold_answer(HeldCharge& charge, HttpResponse& res) {
    const auto cost = answer_cost(res);
    if (authenticated_) {
      charge.cover(cost, true);
      co_return AnswerRoom::Held;
    }
    const auto c = co_await find_room(charge, cost);
    if (c == ConnectionTracker::Charge::Fits) co_return AnswerRoom::Held;
    if (c == ConnectionTracker::Charge::No) co_return AnswerRoom::None;
    res = over_budget_response();
    charge.cover(answer_cost(res), true);
    co_return AnswerRoom::Refused;
  }

  struct Sent {
    bool complete = false;  // every byte went out and the body ended as it should
    bool keep_alive = false;
    std::size_t bytes = 0;  // of the body
  };

  Task<Sent> send_answer(HttpResponse res, unsigned version, bool keep_alive) {
    if (res.body_stream) {
      auto streaming = send_streamed(std::move(res), version, keep_alive);
      co_return co_await std::move(streaming);
    }
    Sent sent;
    sent.bytes = res.body_size();
    auto out = to_beast(std::move(res), version, keep_alive);
    sent.complete = co_await write_answer(out);
    sent.keep_alive = out.keep_alive();
    co_return sent;
  }

  // A body still being made goes out piece by piece as its producer hands them over, each
  // taken only once the one before is written, so a slow reader holds the producer back.
  // HTTP/1.1 sends it chunked; cut short, the last chunk never comes and the connection
  // closes, so no client takes the part for the whole. HTTP/1.0 reads to the close.
  Task<Sent> send_streamed(HttpResponse res, unsigned version, bool keep_alive) {
    BodyStream source = std::move(*res.body_stream);
    res.body_stream.reset();
    const bool chunked = version == 11;
    http::response<http::empty_body> head{static_cast<http::status>(res.status), version};
    for (auto& [k, v] : res.headers.items()) head.insert(k, v);
    if (chunked) head.chunked(true);
    head.keep_alive(keep_alive && chunked);
    Sent sent;
    sent.keep_alive = head.keep_alive();
    {
      http::response_serializer<http::empty_body> sr{head};
      sr.split(true);
      while (!sr.is_header_done()) {
        auto writing = write_next(sr);
        if (!co_await std::move(writing)) co_return sent;
      }
    }
    if (res.omit_body) {
      sent.complete = true;
      co_return sent;
    }
    if (!co_await write_piece(res.fixed_body, chunked, sent)) co_return sent;
    if (!co_await write_piece(res.body, chunked, sent)) co_return sent;
    res.body = std::string();
    for (auto& t : res.body_tail) {
      if (!co_await write_piece(t, chunked, sent)) co_return sent;
      t = std::string();
    }
    while (true) {
      auto next = source.receive();
      auto piece = co_await std::move(next);
      if (!piece) {
        log::emit(log::Level::Debug, kServeLog, "an answer was cut short after " + std::to_string(sent.bytes) +
                                                    " bytes; closing its connection");
        sent.keep_alive = false;
        co_return sent;
      }
      if (!co_await write_piece(piece->bytes, chunked, sent)) co_return sent;
      if (piece->last) break;
    }
    if (chunked) {
      const auto last = http::make_chunk_last();
      auto writing = write_bytes(last);
      if (!co_await std::move(writing)) co_return sent;
    }
    sent.complete = true;
    co_return sent;
  }

  Task<bool> write_piece(std::string_view piece, bool chunked, Sent& sent) {
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    sent.bytes += piece.size();
    if (!chunked) {
      auto writing = write_bytes(asio::buffer(piece));
      co_return co_await std::move(writing);
    }
    // Named: g++ 12 destroys by-value arguments twice inside a co_await expression.
    const auto chunk = http::make_chunk(asio::buffer(piece));
    auto writing = write_bytes(chunk);
    co_return co_await std::move(writing);
  }

  // Writes the buffers whole; each write that makes no progress for the stall limit ends the
  // connection.
  template <class Buffers>
  Task<bool> write_bytes(Buffers buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
      beast::error_code ec;
      const auto n = socket_.write_some(rest, ec);
      rest.consume(n);
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return false;
      // The socket is full: wait until it takes more, for the stall limit at most.
      deadline_.expires_after(ctx_.options.write_stall_timeout);
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
      deadline_.expires_never();
      if (wec || deadline_.expired()) co_return false;
    }
    co_return true;
  }

  // One write of what the serializer has next, at once where the socket takes it, else once
  // it can, for the stall limit at most. False when the connection can take no more.
  template <class Serializer>
  Task<bool> write_next(Serializer& sr) {
    beast::error_code ec;
    http::write_some(socket_, sr, ec);
    if (!ec) co_return true;
    if (ec != asio::error::would_block) co_return false;
    deadline_.expires_after(ctx_.options.write_stall_timeout);
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    deadline_.expires_never();
    co_return !wec && !deadline_.expired();
  }

  // Writes a whole message; each write that makes no progress for the stall limit ends the
  // connection, however long the whole answer takes.
  template <class Message>
  Task<bool> write_answer(Message& msg) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> sr{msg};
    while (!sr.is_done()) {
      auto writing = write_next(sr);
      if (!co_await std::move(writing)) co_return false;
    }
    co_return true;
  }

  // Answers without reading the body and closes the connection.
  Task<void> refuse_and_close(HttpResponse answer) {
    auto res = to_beast(std::move(answer), 11, false);
    if (co_await write_answer(res)) co_await discard_rest();
  }

  // The body does not fit in what the process keeps for peers: refused, and the connection
  // closed at once, without waiting for the rest.
  Task<void> refuse_for_memory() {
    auto res = to_beast(over_budget_response(), 11, false);
    co_await write_answer(res);
  }

  void note_authenticated() {
    if (authenticated_) return;
    authenticated_ = true;
    ctx_.tracker->authenticated(this);
  }

  // Room that closing connections are about to free is waited for a moment.
  Task<ConnectionTracker::Charge> find_room(HeldCharge& charge, std::size_t size) {
    asio::steady_timer pause(socket_.get_executor());
    for (int tries = 0;; ++tries) {
      const auto c = charge.cover(size);
      if (c != ConnectionTracker::Charge::Wait || tries == kRoomTries) co_return c;
      pause.expires_after(kRoomPause);
      co_await pause.async_wait(kTuple);
    }
  }

  // False when there is no room for the body.
  Task<bool> cover_body(HeldCharge& charge, std::size_t size) {
    co_return co_await find_room(charge, size) == ConnectionTracker::Charge::Fits;
  }

  enum class BodyRead { Done, TooLarge, TimedOut, OverBudget, Failed };

  // Reads the body; each wait for more of it is bounded by the body time-out. Past it the read
  // is cancelled rather than the socket closed, so a 408 can go out.
  Task<BodyRead> read_body(http::request_parser<http::string_body>& parser, HeldCharge& charge) {
    // What came with the head is parsed at once: a short body needs no pass of the I/O loop.
    while (!parser.is_done() && buffer_.size() > 0) {
      beast::error_code pec;
      const auto n = parser.put(buffer_.data(), pec);
      buffer_.consume(n);
      if (pec == http::error::need_more) break;
      if (pec == http::error::body_limit) co_return BodyRead::TooLarge;
      if (pec) co_return BodyRead::Failed;
      if (n == 0) break;
    }
    if (!co_await cover_body(charge, parser.get().body().capacity())) co_return BodyRead::OverBudget;
    while (!parser.is_done()) {
      deadline_.expires_after(ctx_.options.request_body_timeout);
      auto [bec, n] = co_await http::async_read_some(socket_, buffer_, parser, kTuple);
      deadline_.expires_never();
      if (deadline_.expired()) co_return BodyRead::TimedOut;
      if (bec == http::error::body_limit) co_return BodyRead::TooLarge;
      if (bec) co_return BodyRead::Failed;
      // A body of unknown length is counted as it grows, spare room included.
      if (!co_await cover_body(charge, parser.get().body().capacity())) co_return BodyRead::OverBudget;
    }
    co_return BodyRead::Done;
  }

  // After an answer that leaves the body unread: stop sending, then read and drop what the
  // client still sends for a moment, so closing does not reset the connection before it
  // reads the answer. Nothing read here is kept.
  Task<void> discard_rest() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> scratch{};
    std::size_t dropped = 0;
    deadline_.expires_after(kDiscardLinger);
    while (dropped < kDiscardMaxBytes && !deadline_.expired()) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      dropped += n;
    }
    deadline_.expires_never();
  }

  // The socket for the protocol that takes the connection over, as those expect it: blocking
  // for the few calls they make that wait, and with no bound of this connection's on it.
  tcp::socket handed_over_socket() {
    deadline_.cancel();
    beast::error_code ec;
    socket_.non_blocking(false, ec);
    return std::move(socket_);
  }

  tcp::socket socket_;
  LazyDeadline deadline_;
  beast::flat_buffer buffer_;
  PeerAddress peer_;
  ConnectionContext ctx_;
  bool stopping_ = false;
  bool idle_ = true;
  bool authenticated_ = false;
  std::atomic<bool> awaiting_head_{false};
  std::atomic<bool> handling_{false};  // a handler runs or its answer is being written
};

}  // namespace

void start_connection(tcp::socket socket, PeerAddress peer, ConnectionContext ctx) {
  std::make_shared<Http1Connection>(std::move(socket), std::move(peer), std::move(ctx))->start();
}

// ---- accept loop ----

namespace {

// A connection's strand wraps the io_context's own executor where there is one: a strand
// of a type-erased executor does not fit inline in one, so each copy and work guard of it
// (dozens in every request) would be a heap allocation.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

Task<void> serve_local_server(tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                              std::shared_ptr<ShutdownSender::State> shutdown, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const auto unauthenticated = std::min(options.unauthenticated_memory_budget, options.memory_budget);
  // All connections at the cap hold at most half the unauthenticated share that way.
  const auto always_fits =
      std::min<std::size_t>(64 * 1024, unauthenticated / (2 * std::max<std::size_t>(options.max_connections, 1)));
  auto tracker = std::make_shared<ConnectionTracker>(
      MemoryBudget{options.memory_budget, unauthenticated, always_fits});
  auto stopped = std::make_shared<bool>(false);
  auto accept_ptr = &acceptor;
  auto alive = std::make_shared<bool>(true);
  asio::steady_timer pause(ex);
  auto pause_ptr = &pause;
  // The watcher: the signal (or the sender dropped) closes the listener on our executor.
  shutdown->subscribe([ex, stopped, accept_ptr, pause_ptr, alive] {
    asio::post(ex, [stopped, accept_ptr, pause_ptr, alive] {
      if (!*alive) return;
      log::emit(log::Level::Trace, kServeLog, "received graceful shutdown signal. Telling tasks to shutdown");
      *stopped = true;
      beast::error_code ec;
      accept_ptr->cancel(ec);
      pause_ptr->cancel();
    });
  });

  const std::size_t cap = std::max<std::size_t>(options.max_connections, 1);
  const auto admit = [&](tcp::socket socket) {
    beast::error_code pec;
    auto remote = socket.remote_endpoint(pec);
    if (pec) return;
    PeerAddress peer{remote.address().to_string(), remote.port()};
    if (log::enabled(log::Level::Trace, kServeLog))
      log::emit(log::Level::Trace, kServeLog, "connection " + peer.ip + ":" + std::to_string(peer.port) + " accepted");
    socket.set_option(tcp::no_delay(true), pec);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    start_connection(std::move(socket), std::move(peer), ConnectionContext{service, tracker, options});
  };
  // The accepts after the first are tried without waiting while there is room: one accept
  // per turn of the I/O threads would leave a client behind hundreds of queued connections
  // for as many turns. At the cap each newcomer waits its turn, so that those just taken are
  // read before another may close them to make room.
  beast::error_code nbec;
  acceptor.non_blocking(true, nbec);
  std::size_t descriptor_ceiling = SIZE_MAX;
  std::size_t turn = 0;
  const auto next_home = [&]() -> asio::any_io_executor {
    const auto& homes = options.connection_executors;
    if (homes.empty()) return connection_strand(acceptor.get_executor());
    return connection_strand(homes[turn++ % homes.size()]);
  };
  while (!*stopped) {
    // Full of connections none of which may go: wait for one to end rather than take more.
    if (tracker->open_count() >= cap && !tracker->any_evictable()) {
      pause.expires_after(kFullRecheck);
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(next_home(), kTuple);
    if (*stopped) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted)
        continue;
      log::emit(log::Level::Error, kServeLog, "accept error: " + ec.message());
      // Out of descriptors: one waiting connection gives its own back for the next accept.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) tracker->evict_least_useful();
      pause.expires_after(options.accept_error_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    // At the cap the connection that has done the least makes room; when none may go, this
    // one waits, unread, until one ends.
    while (!*stopped && tracker->open_count() >= cap && !tracker->evict_least_useful()) {
      pause.expires_after(kFullRecheck);
      co_await pause.async_wait(kTuple);
    }
    if (*stopped) break;
    admit(std::move(socket));
    // Once descriptors have run out, the batch stops a few short of where they did (where the
    // waiting accept last succeeded, as that moves): the waiting accept meets no shortage of
    // the batch's making, which it would answer with its pause.
    if (descriptor_ceiling != SIZE_MAX) {
      const auto open = tracker->open_count();
      descriptor_ceiling = std::max(descriptor_ceiling, open - std::min(open, kDescriptorMargin));
    }
    for (std::size_t i = 0; i < kAcceptsPerTurn && !nbec; ++i) {
      const auto open = tracker->open_count();
      if (open >= cap || open >= descriptor_ceiling) break;
      beast::error_code aec;
      tcp::socket next = acceptor.accept(next_home(), aec);
      if (aec == asio::error::no_descriptors || aec.value() == ENFILE)
        descriptor_ceiling = open - std::min(open, kDescriptorMargin);
      // Nothing more queued, or an error the next waiting accept meets and handles.
      if (aec) break;
      admit(std::move(next));
    }
  }
  *alive = false;
  log::emit(log::Level::Trace, kServeLog, "signal received, not accepting new connections");
  asio::steady_timer wait(ex);
  auto wait_ptr = &wait;
  auto waiting = std::make_shared<bool>(true);
  tracker->on_empty([ex, wait_ptr, waiting] {
    asio::post(ex, [wait_ptr, waiting] {
      if (*waiting) wait_ptr->cancel();
    });
  });
  // Told before the port closes: a client that sees the refusal knows its connection
  // has already been asked to finish.
  tracker->stop_all();
  beast::error_code cec;
  acceptor.close(cec);

  log::emit(log::Level::Trace, kServeLog,
            "waiting for " + std::to_string(tracker->count()) + " task(s) to finish");
  // A connection that never finishes cannot hold the shutdown past the grace period.
  const auto deadline = std::chrono::steady_clock::now() + options.shutdown_grace;
  while (tracker->count() > 0) {
    wait.expires_at(deadline);
    auto [wec] = co_await wait.async_wait(kTuple);
    if (!wec && tracker->count() > 0) {
      // Past the bound the rest are closed and not waited for, so the flush still runs.
      log::emit(log::Level::Warn, kServeLog,
                "closing " + std::to_string(tracker->count()) + " connection(s) still open after the grace period");
      tracker->force_all();
      break;
    }
  }
  *waiting = false;
  tracker->on_empty(nullptr);
}

}  // namespace lumvex::server
