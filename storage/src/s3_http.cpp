#include "s3_http.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace lumvex::storage::s3detail {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle easy handles; reusing one keeps its connection cache, so requests to the same
// endpoint share kept-alive connections.
class HandlePool {
 public:
  CURL* acquire() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& pool() {
  static auto* p = new HandlePool();  // outlives static destruction order games
  return *p;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& s) {
  curl_slist* n = curl_slist_append(list.get(), s.c_str());
  if (!n) return false;
  (void)list.release();
  list.reset(n);
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct UploadSource {
  const std::uint8_t* data = nullptr;
  std::size_t left = 0;
};

std::size_t on_upload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  std::size_t take = std::min(size * n, src->left);
  if (take > 0) std::memcpy(buf, src->data, take);
  src->data += take;
  src->left -= take;
  return take;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string canonical_query(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [k, v] : params) {
    k = uri_encode(k, false);
    v = uri_encode(v, false);
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

HttpReply http_perform(const HttpRequest& req, const SigV4* sign) {
  global_init();
  HttpReply reply;
  CURL* h = pool().acquire();
  if (!h) {
    reply.outcome = HttpReply::Outcome::BadRequest;
    reply.error = "cannot create an HTTP handle";
    return reply;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, [](CURL* x) { pool().release(x); });

  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers;
  Slist connect_to;
  for (const auto& hd : req.headers) {
    if (!append(headers, hd)) {
      reply.outcome = HttpReply::Outcome::BadRequest;
      return reply;
    }
  }
  for (const auto& c : req.connect_to) append(connect_to, c);

  UploadSource upload;
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // Object keys may hold "." and ".." segments that must reach the server as written.
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms));
  if (req.total_timeout_ms > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.total_timeout_ms));
  // A stalled transfer counts as timed out.
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L));
  if (const char* ca = std::getenv("AWS_CA_BUNDLE"); ca && *ca) set(curl_easy_setopt(h, CURLOPT_CAINFO, ca));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body));
  if (headers) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  if (connect_to) set(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()));

  if (req.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (req.method == "PUT") {
    // A true upload: libcurl then signs with the x-amz-content-sha256 header as the
    // payload hash and adds no form content type of its own.
    upload.data = req.body ? req.body->data() : nullptr;
    upload.left = req.body ? req.body->size() : 0;
    set(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.left)));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_upload));
    set(curl_easy_setopt(h, CURLOPT_READDATA, &upload));
  } else if (req.method != "GET") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }

  std::string sigv4_param;
  if (sign) {
    sigv4_param = fmt::format("aws:amz:{}:{}", sign->region, sign->service);
    set(curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_param.c_str()));
    set(curl_easy_setopt(h, CURLOPT_USERNAME, sign->credentials->access_key_id.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PASSWORD, sign->credentials->secret_access_key.c_str()));
  }
  if (!ok) {
    reply.outcome = HttpReply::Outcome::BadRequest;
    reply.error = "unsupported request option";
    return reply;
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_OK) {
    reply.outcome = HttpReply::Outcome::Reply;
    return reply;
  }
  reply.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: reply.outcome = HttpReply::Outcome::Timeout; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY: reply.outcome = HttpReply::Outcome::BadRequest; break;
    default:
      reply.outcome = reply.status > 0 ? HttpReply::Outcome::BrokenReply : HttpReply::Outcome::Dispatch;
      break;
  }
  return reply;
}

}  // namespace lumvex::storage::s3detail
