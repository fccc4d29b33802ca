#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "lumvex/core/aws/credentials.hpp"
#include "support/fake_server.hpp"

// The AWS credential chain's sources and their order, against loopback metadata and STS fakes.
namespace lumvex::aws {
namespace {

using ai::testing::FakeServer;
using ai::testing::RecordedRequest;
using ai::testing::Script;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string creds_json(const std::string& key) {
  return R"({"AccessKeyId":")" + key + R"(","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z"})";
}

// Instance metadata (IMDSv2), container credentials and STS on one loopback server.
class MetadataFake {
 public:
  MetadataFake() {
    server_.set_handler([](const RecordedRequest& r) -> Script {
      if (r.method == "PUT" && r.target == "/latest/api/token") return ai::testing::json_answer(200, "imds-token");
      if (r.target.starts_with("/latest/meta-data/iam/security-credentials/")) {
        if (r.header("x-aws-ec2-metadata-token") != "imds-token") return ai::testing::json_answer(401, "");
        if (r.target.ends_with("/")) return ai::testing::json_answer(200, "the-role\n");
        return ai::testing::json_answer(200, creds_json("AKIDIMDS"));
      }
      if (r.target == "/container-creds") return ai::testing::json_answer(200, creds_json("AKIDCONTAINER"));
      if (r.method == "POST" && r.target == "/") {
        if (r.body.find("Action=AssumeRoleWithWebIdentity") == std::string::npos ||
            r.body.find("WebIdentityToken=jwt-token-text") == std::string::npos ||
            r.body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123%3Arole%2Fr") == std::string::npos)
          return ai::testing::json_answer(400, "<ErrorResponse><Error><Code>InvalidIdentityToken</Code></Error></ErrorResponse>");
        return ai::testing::json_answer(
            200, "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                 "<AccessKeyId>AKIDSTS</AccessKeyId><SecretAccessKey>sts-secret</SecretAccessKey>"
                 "<SessionToken>sts-token</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
                 "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
      }
      return ai::testing::json_answer(404, "");
    });
  }
  std::string url() const { return server_.base_url(); }

 private:
  FakeServer server_;
};

TEST(AwsChain, sources_in_order) {
  MetadataFake meta;
  auto dir = std::filesystem::temp_directory_path() / ("aws-chain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "credentials") << "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n"
                                        "[work]\naws_access_key_id=AKIDWORKCREDS\naws_secret_access_key=s\n";
  std::ofstream(dir / "config") << "[profile cfg]\naws_access_key_id=AKIDCONFIG\naws_secret_access_key=s\n"
                                   "[profile proc]\ncredential_process = /bin/false\n"
                                   "[profile sso]\nsso_session = corp\n[profile assume]\nrole_arn = arn:x\n";
  std::ofstream(dir / "token") << "jwt-token-text\n";
  const std::map<std::string, std::string> base = {{"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                                                   {"AWS_CONFIG_FILE", (dir / "config").string()},
                                                   {"AWS_EC2_METADATA_SERVICE_ENDPOINT", meta.url()},
                                                   {"HOME", dir.string()}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string key_id;  // or the start of the error
  };
  const std::vector<Case> cases = {
      {"environment first", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "AKIDENV"},
      {"default profile", {}, "AKIDDEFAULT"},
      {"AWS_PROFILE in credentials", {{"AWS_PROFILE", "work"}}, "AKIDWORKCREDS"},
      {"[profile x] in config", {{"AWS_PROFILE", "cfg"}}, "AKIDCONFIG"},
      {"credential_process fails", {{"AWS_PROFILE", "proc"}}, "failed to load credentials: profile proc uses credential_process"},
      {"sso fails", {{"AWS_PROFILE", "sso"}}, "failed to load credentials: profile sso uses sso_session"},
      {"role_arn fails", {{"AWS_PROFILE", "assume"}}, "failed to load credentials: profile assume uses role_arn"},
      {"web identity", {{"AWS_PROFILE", "none"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "token").string()},
                        {"AWS_ROLE_ARN", "arn:aws:iam::123:role/r"}, {"AWS_ENDPOINT_URL_STS", meta.url()}}, "AKIDSTS"},
      {"web identity refused", {{"AWS_PROFILE", "none"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "token").string()},
                                {"AWS_ROLE_ARN", "arn:other"}, {"AWS_ENDPOINT_URL_STS", meta.url()}},
       "failed to load credentials: web identity: STS answered 400 InvalidIdentityToken"},
      {"container", {{"AWS_PROFILE", "none"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", meta.url() + "/container-creds"}},
       "AKIDCONTAINER"},
      {"instance metadata", {{"AWS_PROFILE", "none"}}, "AKIDIMDS"},
      {"nothing", {{"AWS_PROFILE", "none"}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}}, "no credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = base;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    auto chain = default_credential_chain(env_of(vars));
    auto got = chain->credentials();
    if (c.key_id.starts_with("AKID")) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->access_key_id.str(), c.key_id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.key_id)) << got.error();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(AwsChain, endpoints_per_service) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string service;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {{{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "http://a/"}, {"AWS_ENDPOINT_URL", "http://b"}}, "BEDROCK_RUNTIME", "http://a"},
      {{{"AWS_ENDPOINT_URL_S3", "http://a"}, {"AWS_ENDPOINT_URL", "http://b//"}}, "BEDROCK_RUNTIME", "http://b"},
      {{{"AWS_ENDPOINT_URL", "http://b"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "True"}}, "S3", std::nullopt},
      {{}, "STS", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_endpoint(env_of(c.vars), c.service), c.url);
}

}  // namespace
}  // namespace lumvex::aws
