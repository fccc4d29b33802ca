/*
 * Holds the HTTP message helpers shared by the server: ASCII case-insensitive header matching, a
 * header list whose set leaves one entry per name, request-target splitting into path and query,
 * and response body assembly from its three parts. Values read through visible are screened for
 * control characters, so callers treat such a value as absent.
 */
#include "lumvex/core/ascii.hpp"
#include "lumvex/server/http_message.hpp"

#include <algorithm>

namespace lumvex::server {

bool iequals(std::string_view a, std::string_view b) noexcept { return iequals_ascii(a, b); }

// Accepts only tab and printable ASCII. A byte of 0x80 or above, or any other control character,
// fails. An empty string passes.
bool is_visible_text(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Removing first drops every case-insensitive match. The new entry is then the only one for that
// name, and it moves to the end of the list.
void HeaderList::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

std::optional<std::string_view> HeaderList::first(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// A value holding control or non-ASCII bytes is reported as missing, the same as an absent header.
std::optional<std::string_view> HeaderList::visible(std::string_view name) const {
  auto v = first(name);
  if (v && !is_visible_text(*v)) return std::nullopt;
  return v;
}

std::string_view version_text(HttpVersion v) noexcept {
  switch (v) {
    case HttpVersion::Http10: return "HTTP/1.0";
    case HttpVersion::Http11: return "HTTP/1.1";
    case HttpVersion::Http2: return "HTTP/2.0";
  }
  // Reached only for a value outside the enumerators.
  return "HTTP/1.1";
}

std::string_view HttpRequest::path() const noexcept {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// A target ending in '?' gives an empty query, not nullopt.
std::optional<std::string_view> HttpRequest::query() const noexcept {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string> HttpRequest::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) return std::nullopt;
  return it->second;
}

std::size_t HttpResponse::body_size() const noexcept {
  std::size_t n = fixed_body.size() + body.size();
  for (const auto& t : body_tail) n += t.size();
  return n;
}

// Concatenates fixed_body, then body, then each body_tail piece in order, after one reservation
// for the summed size.
std::string HttpResponse::body_text() const {
  std::string s;
  s.reserve(body_size());
  s += fixed_body;
  s += body;
  for (const auto& t : body_tail) s += t;
  return s;
}

std::pair<BodyStreamWriter, BodyStream> make_body_stream() {
  return async::make_channel<BodyPiece>(kBodyStreamQueue);
}

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace lumvex::server
