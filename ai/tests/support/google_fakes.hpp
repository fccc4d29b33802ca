#pragma once
#include <memory>
#include <string>

#include "support/fake_server.hpp"

namespace lumvex::ai::testing {

// An RSA key made for one test, with the service-account JSON that carries it.
class TestServiceAccount {
 public:
  TestServiceAccount();
  ~TestServiceAccount();
  std::string private_pem() const;
  // The key file whose token_uri is `token_uri`.
  std::string key_json(const std::string& token_uri, const std::string& email = "robot@test.iam") const;
  // Checks an RS256 assertion against the public key; fills the claims' text on success.
  bool verify(const std::string& jwt, std::string& claims_json) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handler for "/token": verifies the JWT grant (iss, aud, scope, exp) and answers with
// `token`; the refresh grant of client "cid"/"csecret" with refresh token "rtoken" too;
// 400 for anything else. "/computeMetadata/..." needs Metadata-Flavor: Google.
FakeServer::Handler google_endpoints(std::shared_ptr<TestServiceAccount> account, std::string token_uri,
                                     std::string token, std::string expected_email = "robot@test.iam");

}  // namespace lumvex::ai::testing
