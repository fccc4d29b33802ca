#include "lumvex/core/aws/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ctime>

#include "lumvex/core/encoding.hpp"

namespace lumvex::aws {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Trimmed, with inner runs of blanks collapsed to one, as the canonical headers want.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

using Mac = std::array<unsigned char, 32>;

Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string_view as_view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

struct UrlParts {
  std::string host;  // with the port when it is not the scheme's default
  std::string path;
  std::string query;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  UrlParts p;
  std::string host = lower(authority);
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") || port.empty())
      host.resize(colon);
  }
  p.host = std::move(host);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto q = tail.find('?');
  p.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(tail.substr(q + 1));
  if (p.path.empty()) p.path = "/";
  return p;
}

// The URL's query with its pairs sorted; the URL already holds encoded names and values.
std::string sorted_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    if (!item.empty()) {
      auto eq = item.find('=');
      pairs.emplace_back(std::string(item.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Every segment of the (already encoded) path encoded once more.
std::string double_encoded_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += uri_encode(path.substr(start, slash - start), false);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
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

std::expected<std::vector<SigningHeader>, std::string> sigv4_sign(std::string_view method, std::string_view url,
                                                                  const std::vector<SigningHeader>& headers,
                                                                  std::string_view payload,
                                                                  const SigningParams& params) {
  if (!params.credentials) return std::unexpected(std::string("no credentials"));
  auto parts = split_url(url);
  if (!parts) return std::unexpected(std::string("URL without scheme or host"));
  const AwsCredentials& creds = *params.credentials;

  std::vector<SigningHeader> added;
  std::vector<std::pair<std::string, std::string>> canon;  // lower-case name, value
  std::string date;
  std::string payload_hash;
  bool has_host = false;
  for (const auto& h : headers) {
    std::string n = lower(h.name);
    if (n == "x-amz-date") date = canonical_value(h.value);
    if (n == "x-amz-content-sha256") payload_hash = canonical_value(h.value);
    if (n == "host") has_host = true;
    if (n == "authorization") continue;
    canon.emplace_back(std::move(n), canonical_value(h.value));
  }
  if (!has_host) canon.emplace_back("host", parts->host);
  if (date.empty()) {
    date = amz_date(params.time);
    added.push_back({"X-Amz-Date", date});
    canon.emplace_back("x-amz-date", date);
  }
  if (payload_hash.empty()) {
    payload_hash = sha256_hex(payload);
    if (params.mode == SigningMode::S3) {
      added.push_back({"x-amz-content-sha256", payload_hash});
      canon.emplace_back("x-amz-content-sha256", payload_hash);
    }
  }
  if (creds.session_token) {
    bool given = std::any_of(canon.begin(), canon.end(), [](const auto& p) { return p.first == "x-amz-security-token"; });
    if (!given) {
      added.push_back({"X-Amz-Security-Token", creds.session_token->str()});
      canon.emplace_back("x-amz-security-token", creds.session_token->str());
    }
  }
  std::stable_sort(canon.begin(), canon.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string signed_headers;
  for (std::size_t i = 0; i < canon.size(); ++i) {
    if (i > 0 && canon[i].first == canon[i - 1].first) {
      canonical_headers.pop_back();
      canonical_headers += "," + canon[i].second + "\n";
      continue;
    }
    canonical_headers += canon[i].first + ":" + canon[i].second + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += canon[i].first;
  }

  std::string path = params.mode == SigningMode::S3 ? parts->path : double_encoded_path(parts->path);
  std::string canonical_request = std::string(method) + "\n" + path + "\n" + sorted_query(parts->query) + "\n" +
                                  canonical_headers + "\n" + signed_headers + "\n" + payload_hash;
  std::string day = date.substr(0, 8);
  std::string scope = day + "/" + params.region + "/" + params.service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(canonical_request);

  SecretString key("AWS4" + creds.secret_access_key.str());
  Mac k_date = hmac(key.view(), day);
  Mac k_region = hmac(as_view(k_date), params.region);
  Mac k_service = hmac(as_view(k_region), params.service);
  Mac k_signing = hmac(as_view(k_service), "aws4_request");
  Mac sig = hmac(as_view(k_signing), to_sign);
  secure_zero(k_date.data(), k_date.size());
  secure_zero(k_region.data(), k_region.size());
  secure_zero(k_service.data(), k_service.size());
  secure_zero(k_signing.data(), k_signing.size());

  added.push_back({"Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id.str() + "/" + scope +
                                        ", SignedHeaders=" + signed_headers +
                                        ", Signature=" + hex_encode(sig.data(), sig.size())});
  return added;
}

}  // namespace lumvex::aws
