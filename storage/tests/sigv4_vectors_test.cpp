#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lumvex/core/encoding.hpp"
#include "s3_http.hpp"

// libcurl's SigV4 signer, driven the way the S3 client drives it, against the signatures
// AWS publishes for its test suite and its S3 examples.
namespace lumvex::storage::s3detail {
namespace {

// Accepts one request on a loopback port and keeps its header block.
class CaptureServer {
 public:
  CaptureServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CaptureServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string wait_for_head() {
    thread_.join();
    return head_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

std::string header_value(const std::string& head, const std::string& name) {
  auto pos = head.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return {};
  pos += name.size() + 4;
  return head.substr(pos, head.find("\r\n", pos) - pos);
}

struct Vector {
  const char* name;
  std::string method;
  std::string host;
  std::string path_and_query;
  std::vector<std::string> headers;
  std::string body;
  std::string region;
  std::string service;
  const char* access_key;
  const char* secret_key;
  std::string authorization;
};

constexpr const char* kSuiteKey = "AKIDEXAMPLE";
constexpr const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kS3Key = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4Vectors, libcurl_signing_matches_the_published_signatures) {
  const std::vector<Vector> vectors = {
      {"get-vanilla", "GET", "example.amazonaws.com", "/", {"X-Amz-Date: 20150830T123600Z"}, "", "us-east-1",
       "service", kSuiteKey, kSuiteSecret,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      // The parameters arrive out of order: only a canonical URL query signs correctly.
      {"get-vanilla-query-order-key-case", "GET", "example.amazonaws.com",
       "/?" + canonical_query({{"Param2", "value2"}, {"Param1", "value1"}}), {"X-Amz-Date: 20150830T123600Z"}, "",
       "us-east-1", "service", kSuiteKey, kSuiteSecret,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3 get object", "GET", "examplebucket.s3.amazonaws.com", "/" + uri_encode("test.txt", true),
       {"X-Amz-Date: 20130524T000000Z", "Range: bytes=0-9", "x-amz-content-sha256: " + kEmptyHash}, "", "us-east-1",
       "s3", kS3Key, kS3Secret,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object", "PUT", "examplebucket.s3.amazonaws.com", "/" + uri_encode("test$file.text", true),
       {"X-Amz-Date: 20130524T000000Z", "Date: Fri, 24 May 2013 00:00:00 GMT", "x-amz-storage-class: REDUCED_REDUNDANCY",
        "x-amz-content-sha256: " + sha256_hex("Welcome to Amazon S3.")},
       "Welcome to Amazon S3.", "us-east-1", "s3", kS3Key, kS3Secret,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 list objects", "GET", "examplebucket.s3.amazonaws.com",
       "/?" + canonical_query({{"prefix", "J"}, {"max-keys", "2"}}),
       {"X-Amz-Date: 20130524T000000Z", "x-amz-content-sha256: " + kEmptyHash}, "", "us-east-1", "s3", kS3Key,
       kS3Secret,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    CaptureServer server;
    AwsCredentials creds{SecretString(v.access_key), SecretString(v.secret_key), std::nullopt, std::nullopt};
    SigV4 sig{v.region, v.service, &creds};
    Bytes body(v.body.begin(), v.body.end());
    HttpRequest req;
    req.method = v.method;
    req.url = "http://" + v.host + v.path_and_query;
    req.headers = v.headers;
    req.body = &body;
    req.connect_to = {v.host + ":80:127.0.0.1:" + std::to_string(server.port())};
    HttpReply reply = http_perform(req, &sig);
    std::string head = server.wait_for_head();
    EXPECT_EQ(reply.outcome, HttpReply::Outcome::Reply) << reply.error;
    EXPECT_EQ(header_value(head, "Authorization"), v.authorization) << head;
  }
}

TEST(SigV4Vectors, uri_encoding_is_the_canonical_form) {
  EXPECT_EQ(uri_encode("a b/c~d_e-f.g", true), "a%20b/c~d_e-f.g");
  EXPECT_EQ(uri_encode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(uri_encode("+*=&%\xc3\xbc", false), "%2B%2A%3D%26%25%C3%BC");
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "x y"}, {"B", "1"}, {"a", "1"}}), "B=1&a=1&a=x%20y&b=2");
  EXPECT_EQ(canonical_query({{"continuation-token", "a/b=="}, {"list-type", "2"}, {"prefix", ""}}),
            "continuation-token=a%2Fb%3D%3D&list-type=2&prefix=");
}

}  // namespace
}  // namespace lumvex::storage::s3detail
