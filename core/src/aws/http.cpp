#include "lumvex/core/aws/http.hpp"

#include <cstdlib>

#include "lumvex/core/http/blocking_client.hpp"

namespace lumvex::aws {

HttpReply http_perform(const HttpRequest& req, const SigV4* sign) {
  http::BlockingRequest out;
  out.method = req.method;
  out.url = req.url;
  out.headers = req.headers;
  if (req.body) {
    out.body = req.body->data();
    out.body_size = req.body->size();
  }
  out.connect_to = req.connect_to;
  out.connect_timeout_ms = req.connect_timeout_ms;
  out.total_timeout_ms = req.total_timeout_ms;
  // Object keys may hold "." and ".." segments that must reach the server as written.
  out.path_as_is = true;
  if (const char* ca = std::getenv("AWS_CA_BUNDLE"); ca && *ca) out.ca_file = ca;
  HttpReply reply;
  if (sign) {
    std::vector<SigningHeader> given;
    for (const auto& h : req.headers) {
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string_view v = std::string_view(h).substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      given.push_back({h.substr(0, colon), std::string(v)});
    }
    std::string_view payload;
    if (req.body) payload = {reinterpret_cast<const char*>(req.body->data()), req.body->size()};
    SigningParams p{sign->region, sign->service, sign->credentials, sign->mode};
    auto added = sigv4_sign(req.method, req.url, given, payload, p);
    if (!added) {
      reply.outcome = HttpReply::Outcome::BadRequest;
      reply.error = added.error();
      return reply;
    }
    for (auto& h : *added) out.headers.push_back(h.name + ": " + h.value);
  }
  http::BlockingReply r = http::blocking_perform(out);
  for (auto& h : out.headers) secure_zero(h.data(), h.size());
  reply.status = r.status;
  reply.body = std::move(r.body);
  reply.error = std::move(r.error);
  switch (r.outcome) {
    case http::BlockingReply::Outcome::Reply: reply.outcome = HttpReply::Outcome::Reply; break;
    case http::BlockingReply::Outcome::BrokenReply:
    case http::BlockingReply::Outcome::TooLarge: reply.outcome = HttpReply::Outcome::BrokenReply; break;
    case http::BlockingReply::Outcome::Timeout: reply.outcome = HttpReply::Outcome::Timeout; break;
    case http::BlockingReply::Outcome::Dispatch: reply.outcome = HttpReply::Outcome::Dispatch; break;
    case http::BlockingReply::Outcome::BadRequest: reply.outcome = HttpReply::Outcome::BadRequest; break;
  }
  return reply;
}

}  // namespace lumvex::aws
