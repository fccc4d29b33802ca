#include "s3_client.hpp"

#include <pugixml.hpp>

#include "lumvex/core/encoding.hpp"

namespace lumvex::storage::s3detail {
namespace {

// Virtual-hosted addressing needs a name that is one DNS label; dotted names break the
// certificate match, so they go path-style.
bool virtual_host_ok(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

std::string error_code_of(const std::string& body) {
  if (body.empty()) return {};
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  return doc.child("Error").child_value("Code");
}

}  // namespace

std::string_view error_class_text(S3ErrorClass c) noexcept {
  switch (c) {
    case S3ErrorClass::Construct: return "failed to construct request";
    case S3ErrorClass::Timeout: return "request has timed out";
    case S3ErrorClass::Dispatch: return "dispatch failure";
    case S3ErrorClass::Response: return "response error";
    case S3ErrorClass::Service: return "service error";
  }
  return "dispatch failure";
}

std::optional<S3ListPage> parse_list_page(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return std::nullopt;
  S3ListPage page;
  for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    if (pugi::xml_node k = c.child("Key")) page.keys.emplace_back(k.child_value());
  }
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  if (pugi::xml_node t = root.child("NextContinuationToken")) page.next_token = t.child_value();
  return page;
}

S3Client::S3Client(S3Endpoint endpoint, std::optional<std::string> region,
                   std::shared_ptr<CredentialProvider> credentials)
    : endpoint_(std::move(endpoint)), region_(std::move(region)), credentials_(std::move(credentials)) {}

S3Endpoint resolve_s3_endpoint(const EnvLookup& env) {
  auto url = aws::resolve_endpoint(env, "S3");
  if (!url) return {};
  return {*url, true};
}

std::shared_ptr<S3Client> S3Client::from_environment(const std::optional<std::string>& region_override,
                                                     const EnvLookup& env) {
  std::optional<std::string> region = region_override ? region_override : aws::resolve_region(env);
  return std::make_shared<S3Client>(resolve_s3_endpoint(env), std::move(region), aws::default_credential_chain(env));
}

std::optional<std::string> S3Client::url_for(std::string_view bucket, std::optional<std::string_view> key,
                                             const std::string& query) const {
  std::string url;
  bool path_style = endpoint_.path_style;
  if (!endpoint_.base.empty()) {
    url = endpoint_.base;
  } else {
    if (!region_ || region_->empty()) return std::nullopt;
    if (virtual_host_ok(bucket)) {
      url = "https://" + std::string(bucket) + ".s3." + *region_ + ".amazonaws.com";
    } else {
      url = "https://s3." + *region_ + ".amazonaws.com";
      path_style = true;
    }
  }
  if (path_style) url += "/" + uri_encode(bucket, false);
  if (key) {
    url += "/" + uri_encode(*key, true);
  } else if (!path_style) {
    url += "/";
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

S3Result S3Client::send(std::string_view method, std::string_view bucket, std::optional<std::string_view> key,
                        std::vector<std::pair<std::string, std::string>> query, const Bytes* body,
                        std::optional<std::string_view> content_type) const {
  if (!region_ || region_->empty()) return std::unexpected(S3Failure{S3ErrorClass::Construct, 0, {}, "no region"});
  auto url = url_for(bucket, key, canonical_query(std::move(query)));
  if (!url) return std::unexpected(S3Failure{S3ErrorClass::Construct, 0, {}, "no endpoint"});
  auto creds = credentials_->credentials();
  if (!creds) return std::unexpected(S3Failure{S3ErrorClass::Construct, 0, {}, creds.error()});

  HttpRequest req;
  req.method = std::string(method);
  req.url = *url;
  req.body = body;
  std::string_view payload = body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size())
                                  : std::string_view();
  req.headers.push_back("x-amz-content-sha256: " + sha256_hex(payload));
  if (content_type) req.headers.push_back("Content-Type: " + std::string(*content_type));
  if (creds->session_token) req.headers.push_back("x-amz-security-token: " + creds->session_token->str());
  SigV4 sig{*region_, "s3", &*creds};
  HttpReply r = http_perform(req, &sig);
  if (creds->session_token) secure_zero(req.headers.back().data(), req.headers.back().size());

  switch (r.outcome) {
    case HttpReply::Outcome::Reply:
      if (r.status >= 200 && r.status < 300) return S3Response{r.status, std::move(r.body)};
      return std::unexpected(S3Failure{S3ErrorClass::Service, r.status, error_code_of(r.body), {}});
    case HttpReply::Outcome::BrokenReply:
      return std::unexpected(S3Failure{S3ErrorClass::Response, r.status, {}, r.error});
    case HttpReply::Outcome::Timeout: return std::unexpected(S3Failure{S3ErrorClass::Timeout, 0, {}, r.error});
    case HttpReply::Outcome::Dispatch: return std::unexpected(S3Failure{S3ErrorClass::Dispatch, 0, {}, r.error});
    case HttpReply::Outcome::BadRequest: return std::unexpected(S3Failure{S3ErrorClass::Construct, 0, {}, r.error});
  }
  return std::unexpected(S3Failure{S3ErrorClass::Dispatch, 0, {}, r.error});
}

}  // namespace lumvex::storage::s3detail
