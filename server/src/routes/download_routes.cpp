// POST /api/download and GET /api/download/{id}: the download stash.
#include <array>
#include <string>
#include <utility>

#include <openssl/rand.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

// Largest request body the stash accepts, 32 MiB; a bigger body, or one that cannot be read, is
// answered 413 before any JSON is parsed.
constexpr std::size_t kStashBodyBytes = 33554432;

// Draws 16 bytes from OpenSSL's generator and sets the version and variant bits of an RFC 4122
// version-4 UUID, then writes all 16 bytes as 32 lowercase hex digits with no dashes; nothing is
// returned if the generator fails.
std::optional<std::string> new_download_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0x0F];
  }
  return id;
}

// Compares without stopping at the first difference, so timing tells nothing of the token.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a bit set in diff, so the result is true only when every pair of
  // bytes matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The status goes both into the error object of the body and onto the response itself.
HttpResponse plain_error_response(unsigned status, std::string_view message) {
  HttpResponse res = json_response(object_of(
      {{"error", object_of({{"message", JsonValue::string(std::string(message))},
                            {"status", JsonValue::unsigned_integer(status)}})}}));
  res.status = status;
  return res;
}

// Checks run in this order: session token, body size (413), request JSON (400, with the reason
// only in the debug log), then insertion owned by the token, where every refusal from the stash is
// reported as 429.
Task<HttpResponse> stash_download_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kStashBodyBytes)) co_return plain_error_response(413, "download payload too large or unreadable");
  auto body = read_stash_request_json(req.body);
  if (!body) {
    log::debug("lumvexdb_server::routes::download", "download stash request rejected: {}", body.error().message());
    co_return plain_error_response(400, "invalid download request");
  }
  auto id = ctx->download_stash->insert(*token, std::move(body->filename), std::move(body->content));
  if (!id) co_return plain_error_response(429, "download stash is full; retry shortly");
  co_return json_response(object_of({{"id", JsonValue::string(*id)}}));
}

Task<HttpResponse> download_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  std::string id = req.path_param("id").value_or("");
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  // An unknown id, an expired one and another session's id all come back empty and end in the same
  // bare 404; a found entry stays in the stash until it expires, so it can be downloaded again.
  auto found = ctx->download_stash->lookup(id, *token);
  if (!found) {
    HttpResponse missing;
    missing.status = 404;
    co_return missing;
  }
  HttpResponse res;
  // Served as opaque bytes with type sniffing off, so a browser saves the file instead of
  // rendering it.
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Content-Disposition", attachment_disposition(found->first));
  res.body = std::move(found->second);
  co_return res;
}

}  // namespace

std::optional<std::string> DownloadStash::insert(std::string owner, std::string filename, std::string content) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  // Expired entries are dropped first so they count against neither the total nor the per-session
  // limit.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.created >= kTtl; });
  if (entries_.size() >= kMaxEntries) return std::nullopt;
  // One session alone cannot fill the stash for everyone.
  std::size_t own = 0;
  for (const auto& [id, e] : entries_)
    if (e.owner == owner) ++own;
  if (own >= kMaxPerSession) return std::nullopt;
  auto id = new_download_id();
  if (!id) return std::nullopt;
  entries_[*id] = Entry{std::move(filename), std::move(content), std::move(owner), now};
  return id;
}

std::optional<std::pair<std::string, std::string>> DownloadStash::lookup(std::string_view id, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  // Expiry is checked before ownership, so an expired entry is removed by whichever session asks
  // for it.
  if (clock_->monotonic_now() - it->second.created >= kTtl) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (!same_token(token, it->second.owner)) return std::nullopt;
  // Filename and content are copied out, leaving the entry in place for later downloads.
  return std::make_pair(it->second.filename, it->second.content);
}

void register_download_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "stash_download_handler", &stash_download_handler, ctx);
  add_handler(registry, "download_handler", &download_handler, ctx);
}

}  // namespace lumvex::server::routes
