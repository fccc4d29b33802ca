#pragma once
#include <string>

namespace lumvex::ai::testing {

// A CA made for one test run and a server certificate it signed for 127.0.0.1.
struct TestTls {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
const TestTls& test_tls();

}  // namespace lumvex::ai::testing
