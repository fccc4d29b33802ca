#pragma once
#include <string>
#include <vector>

#include "s3_client.hpp"
#include "test_support.hpp"

namespace lumvex::storage::testing {

inline constexpr const char* kAccessKey = "AKIDFAKE0000000000";
inline constexpr const char* kSecretKey = "fake/secret+key/0123456789abcdefghij";
inline constexpr const char* kRegion = "eu-west-2";

// The Python fake of storage/tests/fake_s3.py on a free loopback port.
class FakeS3Server {
 public:
  explicit FakeS3Server(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {LUMVEX_STORAGE_PYTHON3, std::string(LUMVEX_STORAGE_TEST_DIR) + "/fake_s3.py",
                                     "--access-key", kAccessKey,
                                     "--secret-key", kSecretKey,
                                     "--region",     kRegion,
                                     "--bucket",     "bucket",
                                     "--bucket",     "other"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = std::make_unique<ChildProcess>(argv);
    std::string line = child_->read_line();
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
  }
  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() { child_->stop(); }

  // An unsigned request to the fake's helper routes.
  std::string control(const std::string& path_and_query, const char* method = "GET") const {
    s3detail::HttpRequest req;
    req.method = method;
    req.url = endpoint() + path_and_query;
    auto r = s3detail::http_perform(req);
    return r.body;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace lumvex::storage::testing
