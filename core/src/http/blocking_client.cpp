#include "lumvex/core/http/blocking_client.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/curl_init.hpp"

namespace lumvex::http {
namespace {

using detail::curl_global_init_once;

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

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

bool append(Slist& list, const std::string& s) {
  curl_slist* n = curl_slist_append(list.get(), s.c_str());
  if (!n) return false;
  // The old head is now the tail of n, which the list owns from here on.
  [[maybe_unused]] curl_slist* previous = list.release();
  list.reset(n);
  return true;
}

struct BodySink {
  std::string* out = nullptr;
  std::size_t cap = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  if (sink->cap > 0 && sink->out->size() + len > sink->cap) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->out->append(data, len);
  return len;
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

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    if (h.size() <= name.size() || h[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(h[i])) != std::tolower(static_cast<unsigned char>(name[i])))
        return false;
    }
    return true;
  });
}

}  // namespace

BlockingReply blocking_perform(const BlockingRequest& req) {
  curl_global_init_once();
  BlockingReply reply;
  CURL* h = pool().acquire();
  if (!h) {
    reply.outcome = BlockingReply::Outcome::BadRequest;
    reply.error = "cannot create an HTTP handle";
    return reply;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, [](CURL* x) { pool().release(x); });

  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers;
  Slist connect_to;
  std::vector<std::string> header_lines = req.headers;
  if (!req.accept_encoding.empty() && !has_header(header_lines, "Accept-Encoding"))
    header_lines.push_back("Accept-Encoding: " + req.accept_encoding);
  // libcurl would otherwise add "Expect: 100-continue" to large POST bodies.
  if ((req.method == "POST" || !req.form.empty()) && !has_header(header_lines, "Expect")) header_lines.push_back("Expect:");
  for (const auto& hd : header_lines) {
    if (!append(headers, hd)) {
      reply.outcome = BlockingReply::Outcome::BadRequest;
      return reply;
    }
  }
  for (const auto& c : req.connect_to) append(connect_to, c);

  BodySink sink{&reply.body, req.max_body_bytes, false};
  UploadSource upload;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (req.path_as_is) set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms));
  if (req.total_timeout_ms > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.total_timeout_ms));
  // A stalled transfer counts as timed out.
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L));
  if (!req.ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str()));
  if (!req.verify_tls) {
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L));
  }
  if (req.proxy) {
    set(curl_easy_setopt(h, CURLOPT_PROXY, req.proxy->url.c_str()));
    if (req.proxy->user) {
      set(curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
      set(curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, req.proxy->user->c_str()));
      set(curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, req.proxy->password.c_str()));
    }
  }
  if (!req.accept_encoding.empty()) set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, req.accept_encoding.c_str()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink));
  if (headers) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  if (connect_to) set(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()));

  if (!req.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : req.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (!p) {
        ok = false;
        break;
      }
      set(curl_mime_name(p, part.name.c_str()));
      set(curl_mime_data(p, part.data.data(), part.data.size()));
    }
    set(curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()));
  } else if (req.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (req.method == "PUT") {
    // A true upload: libcurl then signs with the x-amz-content-sha256 header as the
    // payload hash and adds no form content type of its own.
    upload.data = req.body;
    upload.left = req.body ? req.body_size : 0;
    set(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.left)));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_upload));
    set(curl_easy_setopt(h, CURLOPT_READDATA, &upload));
  } else if (req.method == "POST") {
    static const std::uint8_t kEmpty = 0;
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body : &kEmpty));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body_size : 0)));
  } else if (req.method != "GET") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }

  std::string sigv4_param;
  if (req.sigv4) {
    sigv4_param = fmt::format("aws:amz:{}:{}", req.sigv4->region, req.sigv4->service);
    set(curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_param.c_str()));
    set(curl_easy_setopt(h, CURLOPT_USERNAME, req.sigv4->access_key_id.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PASSWORD, req.sigv4->secret_access_key.c_str()));
  }
  if (!ok) {
    reply.outcome = BlockingReply::Outcome::BadRequest;
    reply.error = "unsupported request option";
    return reply;
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_OK) {
    reply.outcome = BlockingReply::Outcome::Reply;
    return reply;
  }
  reply.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (sink.too_large) {
    reply.outcome = BlockingReply::Outcome::TooLarge;
    reply.error = fmt::format("response body larger than {} bytes", req.max_body_bytes);
    reply.body.clear();
    return reply;
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: reply.outcome = BlockingReply::Outcome::Timeout; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY: reply.outcome = BlockingReply::Outcome::BadRequest; break;
    default:
      reply.outcome = reply.status > 0 ? BlockingReply::Outcome::BrokenReply : BlockingReply::Outcome::Dispatch;
      break;
  }
  return reply;
}

std::string_view blocking_reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace lumvex::http
