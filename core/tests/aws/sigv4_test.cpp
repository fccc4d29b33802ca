#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "lumvex/core/aws/sigv4.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex::aws {
namespace {

struct Vector {
  const char* name;
  std::string method;
  std::string url;
  std::vector<SigningHeader> headers;
  std::string body;
  std::string region;
  std::string service;
  const char* access_key;
  const char* secret_key;
  SigningMode mode;
  std::string authorization;
};

constexpr const char* kSuiteKey = "AKIDEXAMPLE";
constexpr const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kS3Key = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string authorization_of(const std::vector<SigningHeader>& added) {
  for (const auto& h : added)
    if (h.name == "Authorization") return h.value;
  return {};
}

// The signatures AWS publishes for its SigV4 test suite and its S3 examples.
TEST(SigV4, matches_the_published_signatures) {
  const std::vector<Vector> vectors = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/", {{"X-Amz-Date", "20150830T123600Z"}}, "",
       "us-east-1", "service", kSuiteKey, kSuiteSecret, SigningMode::Standard,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET",
       "https://example.amazonaws.com/?" + canonical_query({{"Param2", "value2"}, {"Param1", "value1"}}),
       {{"X-Amz-Date", "20150830T123600Z"}}, "", "us-east-1", "service", kSuiteKey, kSuiteSecret,
       SigningMode::Standard,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3 get object", "GET", "https://examplebucket.s3.amazonaws.com/" + uri_encode("test.txt", true),
       {{"X-Amz-Date", "20130524T000000Z"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}}, "",
       "us-east-1", "s3", kS3Key, kS3Secret, SigningMode::S3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object", "PUT", "https://examplebucket.s3.amazonaws.com/" + uri_encode("test$file.text", true),
       {{"X-Amz-Date", "20130524T000000Z"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", sha256_hex("Welcome to Amazon S3.")}},
       "Welcome to Amazon S3.", "us-east-1", "s3", kS3Key, kS3Secret, SigningMode::S3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      // The payload hash is derived and sent when the caller gives none.
      {"s3 list objects", "GET",
       "https://examplebucket.s3.amazonaws.com/?" + canonical_query({{"prefix", "J"}, {"max-keys", "2"}}),
       {{"X-Amz-Date", "20130524T000000Z"}}, "", "us-east-1", "s3", kS3Key, kS3Secret, SigningMode::S3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    AwsCredentials creds{SecretString(v.access_key), SecretString(v.secret_key), std::nullopt, std::nullopt, {}};
    SigningParams p{v.region, v.service, &creds, v.mode};
    auto added = sigv4_sign(v.method, v.url, v.headers, v.body, p);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(authorization_of(*added), v.authorization);
  }
}

TEST(SigV4, uri_encoding_is_the_canonical_form) {
  EXPECT_EQ(uri_encode("a b/c~d_e-f.g", true), "a%20b/c~d_e-f.g");
  EXPECT_EQ(uri_encode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(uri_encode("+*=&%\xc3\xbc", false), "%2B%2A%3D%26%25%C3%BC");
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "x y"}, {"B", "1"}, {"a", "1"}}), "B=1&a=1&a=x%20y&b=2");
  EXPECT_EQ(canonical_query({{"continuation-token", "a/b=="}, {"list-type", "2"}, {"prefix", ""}}),
            "continuation-token=a%2Fb%3D%3D&list-type=2&prefix=");
}

TEST(SigV4, adds_date_session_token_and_content_hash_headers) {
  AwsCredentials creds{SecretString("AK"), SecretString("SK"), SecretString("TOKEN"), std::nullopt, {}};
  SigningParams p{"eu-west-1", "bedrock", &creds, SigningMode::Standard,
                  std::chrono::system_clock::from_time_t(1700000000)};
  auto added = sigv4_sign("POST", "http://127.0.0.1:8080/model/a%3A0/converse", {{"Content-Type", "application/json"}},
                          "{}", p);
  ASSERT_TRUE(added);
  std::map<std::string, std::string> h;
  for (const auto& x : *added) h[x.name] = x.value;
  EXPECT_EQ(h["X-Amz-Date"], "20231114T221320Z");
  EXPECT_EQ(h["X-Amz-Security-Token"], "TOKEN");
  EXPECT_FALSE(h.contains("x-amz-content-sha256"));
  EXPECT_NE(h["Authorization"].find("/20231114/eu-west-1/bedrock/aws4_request, "
                                    "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "),
            std::string::npos)
      << h["Authorization"];
  EXPECT_FALSE(sigv4_sign("GET", "no-scheme", {}, "", p));
}

std::string botocore_python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import botocore' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

// botocore's signers recompute ours over the paths that trip up single encoding.
TEST(SigV4, botocore_recomputes_both_modes) {
  std::string py = botocore_python();
  if (py.empty()) GTEST_SKIP() << "python3-botocore is not installed";
  struct Case {
    SigningMode mode;
    std::string url;
    bool token;
  };
  std::string model_colon = "/model/" + uri_encode("amazon.nova-lite-v1:0", false) + "/converse";
  std::vector<Case> cases = {
      {SigningMode::Standard, "https://bedrock-runtime.us-east-1.amazonaws.com" + model_colon, false},
      {SigningMode::Standard, "https://bedrock-runtime.us-east-1.amazonaws.com" + model_colon + "-stream", true},
      {SigningMode::Standard, "http://127.0.0.1:4566/model/" + uri_encode("a/b c%d", false) + "/converse", false},
      {SigningMode::Standard, "http://127.0.0.1:4566/model/" + uri_encode("m\xc3\xbc\xe2\x82\xac", false) + "/x",
       true},
      {SigningMode::S3, "https://s3.eu-west-2.amazonaws.com/bucket/" + uri_encode("dir/a b:c%\xc3\xbc.txt", true),
       false},
      {SigningMode::S3, "http://127.0.0.1:9000/bucket/k?" + canonical_query({{"list-type", "2"}, {"prefix", "a b"}}),
       true},
  };
  JsonValue list = JsonValue::array();
  std::vector<std::string> ours;
  std::vector<std::string> ours_signed;
  for (const auto& c : cases) {
    AwsCredentials creds{SecretString("AKIDEXAMPLE"), SecretString("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                         std::nullopt, std::nullopt, {}};
    if (c.token) creds.session_token = SecretString("IQoJb3JpZ2luX2Vj+/=");
    std::string service = c.mode == SigningMode::S3 ? "s3" : "bedrock";
    SigningParams p{"us-east-1", service, &creds, c.mode, std::chrono::system_clock::from_time_t(1765843200)};
    std::string body = c.mode == SigningMode::S3 ? "" : R"({"messages":[]})";
    std::vector<SigningHeader> given = {{"Content-Type", "application/json"}};
    auto added = sigv4_sign(c.mode == SigningMode::S3 ? "GET" : "POST", c.url, given, body, p);
    ASSERT_TRUE(added);
    std::string auth = authorization_of(*added);
    ours.push_back(auth.substr(auth.find("Signature=") + 10));
    auto sh = auth.find("SignedHeaders=") + 14;
    ours_signed.push_back(auth.substr(sh, auth.find(',', sh) - sh));
    JsonValue o = JsonValue::object();
    o.set("mode", JsonValue::string(c.mode == SigningMode::S3 ? "s3" : "standard"));
    o.set("method", JsonValue::string(c.mode == SigningMode::S3 ? "GET" : "POST"));
    o.set("url", JsonValue::string(c.url));
    JsonValue headers = JsonValue::array();
    JsonValue pair = JsonValue::array();
    pair.as_array().push_back(JsonValue::string("Content-Type"));
    pair.as_array().push_back(JsonValue::string("application/json"));
    headers.as_array().push_back(std::move(pair));
    o.set("headers", std::move(headers));
    o.set("body", JsonValue::string(body));
    o.set("region", JsonValue::string("us-east-1"));
    o.set("service", JsonValue::string(service));
    o.set("key", JsonValue::string(creds.access_key_id.str()));
    o.set("secret", JsonValue::string(creds.secret_access_key.str()));
    if (c.token) o.set("token", JsonValue::string(creds.session_token->str()));
    o.set("timestamp", JsonValue::string("20251216T000000Z"));
    list.as_array().push_back(std::move(o));
  }
  std::string in_path = ::testing::TempDir() + "/sigv4_cases.json";
  std::ofstream(in_path) << write_json(list);
  std::string cmd = py + " " + LUMVEX_SOURCE_DIR + "/core/tests/aws/botocore_sign.py < " + in_path;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  auto theirs = parse_json(out);
  ASSERT_TRUE(theirs && theirs->is_array()) << out;
  ASSERT_EQ(theirs->as_array().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(ours_signed[i], theirs->as_array()[i].find("signed_headers")->as_string());
    EXPECT_EQ(ours[i], theirs->as_array()[i].find("signature")->as_string());
  }
}

}  // namespace
}  // namespace lumvex::aws
