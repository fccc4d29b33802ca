#include "token_http.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace lumvex::auth::detail {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  // Grow by hand so that earlier buffers holding reply bytes are wiped, not just freed.
  if (out->size() + len > out->capacity()) {
    std::string bigger;
    bigger.reserve(std::max(out->capacity() * 2, out->size() + len));
    bigger.assign(*out);
    SecretString old(std::move(*out));
    *out = std::move(bigger);
  }
  out->append(data, len);
  return len;
}

void ensure_global_init() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::expected<HttpReply, std::string> post_form(const std::string& url, const SecretString& body,
                                                std::chrono::seconds timeout) {
  ensure_global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("HTTP client unavailable"));
  std::string received;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A failed time-out setting leaves curl's defaults in place, as a plain client would.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(timeout).count()));
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    SecretString discard(std::move(received));
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(std::move(why));
  }
  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = SecretString(std::move(received));
  return reply;
}

}  // namespace lumvex::auth::detail
