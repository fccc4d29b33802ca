/*
 * Backs the Google auth fakes with a real RSA key. TestServiceAccount makes the key, exports it in
 * a service-account key file and checks RS256 JWTs signed with it. google_endpoints returns a
 * FakeServer handler that answers metadata token requests, refresh-token grants and JWT-bearer
 * grants. A JWT-bearer grant is answered only after verify accepts the assertion and its claims
 * pass.
 */
#include "support/google_fakes.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex::ai::testing {

struct TestServiceAccount::Impl {
  EVP_PKEY* key = nullptr;
};

// Each account generates a fresh 2048-bit key, which the destructor frees.
TestServiceAccount::TestServiceAccount() : impl_(std::make_unique<Impl>()) { impl_->key = EVP_RSA_gen(2048); }
TestServiceAccount::~TestServiceAccount() { EVP_PKEY_free(impl_->key); }

// Writes the key unencrypted as PEM into a memory BIO; the data pointer refers to the BIO's
// buffer, so it is copied before the BIO is freed.
std::string TestServiceAccount::private_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, impl_->key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The private_key field carries this account's PEM, and token_uri tells clients where to post
// their grant.
std::string TestServiceAccount::key_json(const std::string& token_uri, const std::string& email) const {
  JsonValue doc = JsonValue::object();
  doc.set("type", JsonValue::string("service_account"));
  doc.set("project_id", JsonValue::string("test-project"));
  doc.set("private_key_id", JsonValue::string("kid-1"));
  doc.set("private_key", JsonValue::string(private_pem()));
  doc.set("client_email", JsonValue::string(email));
  doc.set("token_uri", JsonValue::string(token_uri));
  return write_json(doc);
}

// Splits at the first two dots: for a.b.c the signed input is a.b and c is the signature, with
// each part base64url-decoded without padding. The header must say RS256, and claims_json is
// written only when the SHA-256 signature verifies.
bool TestServiceAccount::verify(const std::string& jwt, std::string& claims_json) const {
  auto d1 = jwt.find('.');
  auto d2 = jwt.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return false;
  auto header = base64_decode(jwt.substr(0, d1), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  auto claims = base64_decode(jwt.substr(d1 + 1, d2 - d1 - 1), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  auto sig = base64_decode(jwt.substr(d2 + 1), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  if (!header || !claims || !sig) return false;
  auto h = parse_json(std::string(header->begin(), header->end()));
  if (!h || !h->find("alg") || h->find("alg")->as_string() != "RS256") return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string input = jwt.substr(0, d2);
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (ok) claims_json.assign(claims->begin(), claims->end());
  return ok;
}

namespace {
// Returns the first pair whose name matches exactly, with %XX decoded and + turned into a space;
// an absent name gives an empty string. A % without two following characters is kept as is.
std::string form_value(const std::string& body, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    if (pair.starts_with(name + "=")) {
      std::string v = pair.substr(name.size() + 1), out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    pos = amp + 1;
  }
  return {};
}

// Every token answer has the same expiry and type.
std::string token_body(const std::string& token) {
  return R"({"access_token":")" + token + R"(","expires_in":3599,"token_type":"Bearer"})";
}
}  // namespace

FakeServer::Handler google_endpoints(std::shared_ptr<TestServiceAccount> account, std::string token_uri, std::string token,
                                     std::string expected_email) {
  return [=](const RecordedRequest& req) -> Script {
    // Any path under /computeMetadata/ answers with the token, but only when Metadata-Flavor is
    // exactly Google.
    if (req.target.starts_with("/computeMetadata/")) {
      if (req.header("Metadata-Flavor") != "Google") return json_answer(403, "{}");
      return json_answer(200, token_body(token));
    }
    if (req.target != "/token" || req.method != "POST") return json_answer(404, "{}");
    // A refresh grant with the wrong values gets invalid_grant rather than the bare 400 used for
    // unknown grant types.
    if (form_value(req.body, "grant_type") == "refresh_token") {
      if (form_value(req.body, "client_id") != "cid" || form_value(req.body, "client_secret") != "csecret" ||
          form_value(req.body, "refresh_token") != "rtoken")
        return json_answer(400, R"({"error":"invalid_grant"})");
      return json_answer(200, token_body(token));
    }
    if (form_value(req.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") return json_answer(400, "{}");
    std::string claims_text;
    if (!account->verify(form_value(req.body, "assertion"), claims_text)) return json_answer(401, R"({"error":"bad sig"})");
    auto claims = parse_json(claims_text);
    if (!claims) return json_answer(400, "{}");
    auto str = [&](const char* n) {
      const JsonValue* v = claims->find(n);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    const JsonValue* exp = claims->find("exp");
    const JsonValue* iat = claims->find("iat");
    // Now in whole seconds of the system clock, the unit of exp and iat.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The claims must match the expected email, the token URI and the cloud-platform scope, with
    // exp in the future and at most an hour after iat: iat 1000 with exp 4600 passes, while exp
    // 4601 fails.
    if (str("iss") != expected_email || str("aud") != token_uri ||
        str("scope") != "https://www.googleapis.com/auth/cloud-platform" || !exp || !iat ||
        std::stoll(exp->number()) <= now || std::stoll(exp->number()) - std::stoll(iat->number()) > 3600)
      return json_answer(400, R"({"error":"bad claims"})");
    return json_answer(200, token_body(token));
  };
}

}  // namespace lumvex::ai::testing
