#pragma once
// Certificates for the test server, made on the fly: a CA, a server certificate for
// localhost / 127.0.0.1 and one for a name no client asks for.
#include <string>

namespace lumvex::mssql::fake {

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;  // localhost, 127.0.0.1
  std::string server_key_pem;
  std::string wrong_cert_pem;   // wrong.invalid
  std::string wrong_key_pem;
  std::string other_ca_pem;     // a CA that signed neither
};
const TestPki& test_pki();
// The set kept in `dir` (made and saved there on first use), so several server
// processes present certificates of one CA.
TestPki load_or_create_pki(const std::string& dir);
// Writes text to a fresh file under the temp folder; returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);

}  // namespace lumvex::mssql::fake
