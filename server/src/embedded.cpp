/*
 * Serves files built into the binary and derives the page's Content-Security-Policy from its
 * index.html. A request path is looked up by binary search in a table sorted by path. A miss falls
 * back to index.html so client-side routes still load, and only a table without index.html gives
 * 404. The policy hashes each inline script of index.html once and is kept for the life of the
 * process.
 */
#include "lumvex/server/embedded.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "lumvex/core/encoding.hpp"

namespace lumvex::server {

// Only the last path segment counts, and its extension is matched exactly and case-sensitively:
// "dir/app.min.js" gives "js" and text/javascript, while "LOGO.PNG" gives
// application/octet-stream.
std::string_view content_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name with no dot, or whose only dot comes first as in ".env", has no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  auto ext = name.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"}, {"html", "text/html"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"json", "application/json"}, {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}, {"woff2", "font/woff2"},
      {"woff", "font/woff"}, {"txt", "text/plain"}, {"map", "application/json"},
  }};
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

namespace {
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path) {
  // lower_bound needs the table sorted by path in ascending order. It returns the first entry not
  // less than path, so a hit must still be checked for an exact match.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != table.end() && it->path == path) return &*it;
  return nullptr;
}
}  // namespace

HttpResponse static_asset_response(std::span<const EmbeddedFile> table, std::string_view target) {
  // The query is cut and leading slashes are dropped, so "/assets/app.js?v=2" looks up
  // "assets/app.js" and gets "max-age=31536000, immutable".
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');

  HttpResponse r;
  if (const auto* f = find_file(table, key)) {
    r.status = 200;
    r.headers.set("Content-Type", std::string(content_type_for(path)));
    std::string_view cache = "max-age=3600";
    // HTML is revalidated on every request because it names the other files; anything under
    // assets/ is cached for a year, and everything else for an hour.
    if (path == "index.html" || path.ends_with(".html"))
      cache = "no-cache";
    else if (path.find("assets/") != std::string_view::npos)
      cache = "max-age=31536000, immutable";
    r.headers.set("Cache-Control", std::string(cache));
    r.fixed_body = f->content;
    return r;
  }
  if (const auto* index = find_file(table, "index.html")) {
    r.status = 200;
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    r.fixed_body = index->content;
    return r;
  }
  return text_response(404, "Not found");
}

std::string content_security_policy_for(std::string_view html) {
  // Every inline <script> (one without a src attribute) is allowed by its SHA-256.
  std::string hashes;
  std::size_t pos = 0;
  // Each inline script is hashed over the exact bytes between its opening tag's '>' and the next
  // "</script>". If there is no inline script, script-src stays 'self' alone.
  while ((pos = html.find("<script", pos)) != std::string_view::npos) {
    auto tag_end = html.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    auto tag = html.substr(pos, tag_end - pos);
    auto close = html.find("</script>", tag_end);
    if (close == std::string_view::npos) break;
    if (tag.find(" src=") == std::string_view::npos && tag.find(" src =") == std::string_view::npos) {
      auto body = html.substr(tag_end + 1, close - tag_end - 1);
      std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
      unsigned int len = 0;
      EVP_Digest(body.data(), body.size(), md.data(), &len, EVP_sha256(), nullptr);
      hashes += " 'sha256-" + base64_encode(md.data(), len) + "'";
    }
    pos = close;
  }
  return "default-src 'self'; script-src 'self'" + hashes +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";
}

const std::string& content_security_policy() {
  // The lambda runs once, on the first call, and C++ static initialisation makes concurrent first
  // calls wait for it. Without index.html the policy is built with no hashes.
  static const std::string csp = [] {
    auto table = embedded_files();
    const auto* index = find_file(table, "index.html");
    return content_security_policy_for(index ? index->content : std::string_view{});
  }();
  return csp;
}

}  // namespace lumvex::server
