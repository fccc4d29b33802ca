#include "lumvex/core/http/async_client.hpp"

#include <curl/curl.h>

#include <map>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lumvex/core/async/channel.hpp"
#include "http/curl_init.hpp"

namespace lumvex::http {

namespace asio = boost::asio;

bool is_safe_header_value(std::string_view v) noexcept {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

void detail::curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

HttpErrorKind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::BadRequest;
    default:
      return HttpErrorKind::Transport;
  }
}

struct Event {
  enum class Kind : std::uint8_t { Head, Chunk, Done };
  Kind kind = Kind::Done;
  std::string data;
};

}  // namespace

// One transfer: its own multi handle, so every curl call happens under this mutex and no
// state is shared between requests.
struct TransferState : std::enable_shared_from_this<TransferState> {
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> d;
    int what = 0;
    bool read_pending = false;
    bool write_pending = false;
    std::uint64_t generation = 0;
  };

  explicit TransferState(asio::any_io_executor executor) : ex(std::move(executor)), timer(ex) {}
  ~TransferState() {
    std::lock_guard g(m);
    for (auto& [fd, w] : watches) {
      boost::system::error_code ec;
      w.d->cancel(ec);
      (void)w.d->release();
    }
    watches.clear();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
    timer.cancel();
  }

  std::mutex m;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  std::map<curl_socket_t, Watch> watches;
  std::uint64_t next_generation = 1;

  int status = 0;
  std::vector<Header> headers;
  bool head_sent = false;
  bool chunk_queued = false;
  bool paused = false;
  bool done_sent = false;
  bool done_seen = false;
  CURLcode result = CURLE_OK;

  async::Channel<Event> events{4};

  HttpError error_for(CURLcode c) const {
    HttpError e;
    e.kind = kind_of(c);
    e.description = curl_easy_strerror(c);
    e.detail = errbuf[0] ? std::string(errbuf) : e.description;
    return e;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* s = static_cast<TransferState*>(userp);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      s->headers.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !s->head_sent) {
        s->status = static_cast<int>(code);
        s->head_sent = true;
        s->events.try_send(Event{Event::Kind::Head, {}});
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      s->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* s = static_cast<TransferState*>(userp);
    // One chunk waits for the reader at a time; the rest stays in the socket.
    if (s->chunk_queued) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!s->head_sent) {
      s->head_sent = true;
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      s->status = static_cast<int>(code);
      s->events.try_send(Event{Event::Kind::Head, {}});
    }
    s->chunk_queued = true;
    s->events.try_send(Event{Event::Kind::Chunk, std::string(data, size * n)});
    return size * n;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* s = static_cast<TransferState*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = s->watches.find(fd); it != s->watches.end()) {
        boost::system::error_code ec;
        it->second.d->cancel(ec);
        (void)it->second.d->release();
        s->watches.erase(it);
      }
      return 0;
    }
    auto& w = s->watches[fd];
    if (!w.d) {
      w.d = std::make_unique<asio::posix::stream_descriptor>(s->ex);
      boost::system::error_code ec;
      w.d->assign(fd, ec);
      w.generation = s->next_generation++;
      if (ec) {
        s->watches.erase(fd);
        return -1;
      }
    }
    w.what = what;
    s->arm(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* s = static_cast<TransferState*>(userp);
    if (timeout_ms < 0) {
      s->timer.cancel();
      return 0;
    }
    s->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    s->timer.async_wait([weak = s->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        std::lock_guard g(self->m);
        self->action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  // Under m. Waits for what curl wants of fd, once per direction.
  void arm(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    auto& w = it->second;
    auto start = [&](asio::posix::descriptor_base::wait_type type, int flag, bool& pending) {
      if (pending) return;
      pending = true;
      w.d->async_wait(type, [weak = weak_from_this(), fd, gen = w.generation, flag](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard g(self->m);
        auto found = self->watches.find(fd);
        if (found == self->watches.end() || found->second.generation != gen) return;
        (flag == CURL_CSELECT_IN ? found->second.read_pending : found->second.write_pending) = false;
        if (ec == asio::error::operation_aborted) return;
        self->action(fd, ec ? CURL_CSELECT_ERR : flag);
      });
    };
    if (w.what & CURL_POLL_IN) start(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN, w.read_pending);
    if (w.what & CURL_POLL_OUT) start(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT, w.write_pending);
  }

  // Under m.
  void action(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    collect();
    if (fd != CURL_SOCKET_TIMEOUT) arm(fd);
  }

  // Under m.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE || done_sent) continue;
      done_sent = true;
      result = msg->data.result;
      events.try_send(Event{Event::Kind::Done, {}});
    }
  }

  // Under m: the reader took a chunk, so a paused transfer may go on.
  void taken() {
    chunk_queued = false;
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
      collect();
    }
  }
};

AsyncResponse::AsyncResponse() = default;
AsyncResponse::AsyncResponse(std::shared_ptr<TransferState> s) : s_(std::move(s)) {
  std::lock_guard g(s_->m);
  status_ = s_->status;
  headers_ = s_->headers;
}
AsyncResponse::AsyncResponse(AsyncResponse&&) noexcept = default;
AsyncResponse& AsyncResponse::operator=(AsyncResponse&&) noexcept = default;
AsyncResponse::~AsyncResponse() = default;

Task<HttpResult<std::optional<std::string>>> AsyncResponse::next_chunk() {
  auto s = s_;
  if (!s || s->done_seen) {
    if (s && s->result != CURLE_OK) co_return std::unexpected(s->error_for(s->result));
    co_return std::optional<std::string>{};
  }
  auto ev = co_await s->events.receive();
  if (!ev) co_return std::unexpected(HttpError{HttpErrorKind::Cancelled, "Request cancelled", "Request cancelled"});
  if (ev->kind == Event::Kind::Chunk) {
    std::lock_guard g(s->m);
    s->taken();
    co_return std::optional<std::string>(std::move(ev->data));
  }
  if (ev->kind == Event::Kind::Head) co_return std::optional<std::string>(std::string());
  s->done_seen = true;
  if (s->result != CURLE_OK) co_return std::unexpected(s->error_for(s->result));
  co_return std::optional<std::string>{};
}

Task<HttpResult<std::string>> AsyncResponse::read_all(std::size_t cap) {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    if (out.size() + (*chunk)->size() > cap) {
      s_.reset();  // no use reading on
      auto text = "Response body exceeds " + std::to_string(cap) + " bytes";
      co_return std::unexpected(HttpError{HttpErrorKind::TooLarge, text, text});
    }
    out += **chunk;
  }
}

AsyncHttpClient::AsyncHttpClient(AsyncClientOptions options) : options_(std::move(options)) { detail::curl_global_init_once();
}

Task<HttpResult<AsyncResponse>> AsyncHttpClient::send(AsyncRequest request) const {
  for (const auto& h : request.headers) {
    if (!is_safe_header_value(h.value) || !is_safe_header_value(h.name) || h.name.find(':') != std::string::npos) {
      const std::string text = "Header " + h.name + " holds a control character";
      co_return std::unexpected(HttpError{HttpErrorKind::BadRequest, text, text});
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<TransferState>(ex);
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy)
    co_return std::unexpected(HttpError{HttpErrorKind::Transport, "Cannot start a request", "curl init failed"});
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  // Request bodies are small; many open streams should not each hold curl's 64 KiB default.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16L * 1024);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (options_.stall_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, options_.stall_timeout.count() / 1000)));
  }
  if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
  for (const auto& h : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s->header_list = curl_slist_append(s->header_list, line.c_str());
  }
  if (s->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);
  s->body = std::move(request.body);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body.data());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!s->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body.data());
    }
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TransferState::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, &TransferState::on_socket);
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETDATA, s.get());
  curl_multi_setopt(s->multi, CURLMOPT_TIMERFUNCTION, &TransferState::on_timer);
  curl_multi_setopt(s->multi, CURLMOPT_TIMERDATA, s.get());
  {
    std::lock_guard g(s->m);
    curl_multi_add_handle(s->multi, e);
  }
  auto ev = co_await s->events.receive();
  if (!ev) co_return std::unexpected(HttpError{HttpErrorKind::Cancelled, "Request cancelled", "Request cancelled"});
  if (ev->kind == Event::Kind::Done) {
    s->done_seen = true;
    CURLcode rc = s->result;
    if (rc == CURLE_OK) {
      // A body-less answer whose head was not seen; report what curl has.
      co_return AsyncResponse(s);
    }
    co_return std::unexpected(s->error_for(rc));
  }
  co_return AsyncResponse(s);
}

}  // namespace lumvex::http
