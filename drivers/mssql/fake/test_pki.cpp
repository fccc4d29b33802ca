#include "test_pki.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace lumvex::mssql::fake {

namespace {

// Writes the certificate into a memory BIO and copies the buffer into the string, so freeing the
// BIO afterwards leaves the result intact.
std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase, the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is passed so that the "keyid" authority key identifier can be taken from the
  // issuer's subject key identifier, which CA certificates get from "hash".
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san,
                long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from one hour in the past to one year ahead, so a peer whose clock runs slightly behind
  // still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer, the certificate is self-signed: its issuer name is its own subject, and it is
  // signed with its own key.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (ca) {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    add_ext(c, iss, NID_subject_alt_name, san);
    add_ext(c, iss, NID_authority_key_identifier, "keyid");
  }
  X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

TestPki build() {
  TestPki p;
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "LumvexDB Test CA", nullptr, nullptr, true, nullptr, 1);
  EVP_PKEY* k1 = new_key();
  X509* c1 = make_cert(k1, "localhost", ca, ca_key, false, "DNS:localhost,IP:127.0.0.1", 2);
  EVP_PKEY* k2 = new_key();
  X509* c2 = make_cert(k2, "wrong.invalid", ca, ca_key, false, "DNS:wrong.invalid", 3);
  EVP_PKEY* other_key = new_key();
  X509* other = make_cert(other_key, "Unrelated Test CA", nullptr, nullptr, true, nullptr, 4);
  p.ca_pem = pem_of(ca);
  p.server_cert_pem = pem_of(c1);
  p.server_key_pem = pem_of(k1);
  p.wrong_cert_pem = pem_of(c2);
  p.wrong_key_pem = pem_of(k2);
  p.other_ca_pem = pem_of(other);
  // The PEM strings are independent copies, so every certificate and key can be freed here.
  for (X509* c : {ca, c1, c2, other}) X509_free(c);
  for (EVP_PKEY* k : {ca_key, k1, k2, other_key}) EVP_PKEY_free(k);
  return p;
}

}  // namespace

const TestPki& test_pki() {
  // A function-local static is built on the first call, and C++11 makes that initialization
  // thread-safe, so every caller in a process gets the same CA.
  static const TestPki p = build();
  return p;
}

TestPki load_or_create_pki(const std::string& dir) {
  namespace fs = std::filesystem;
  std::string names[] = {"ca.pem", "server.pem", "server.key", "wrong.pem", "wrong.key", "other-ca.pem"};
  auto read = [&](const std::string& n) {
    std::ifstream in(fs::path(dir) / n, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // other-ca.pem is written last, so once it exists all six files are in place and are read as
  // they are.
  if (fs::exists(fs::path(dir) / "other-ca.pem")) {
    return TestPki{read(names[0]), read(names[1]), read(names[2]), read(names[3]), read(names[4]), read(names[5])};
  }
  const TestPki& p = test_pki();
  fs::create_directories(dir);
  const std::string* texts[] = {&p.ca_pem, &p.server_cert_pem, &p.server_key_pem, &p.wrong_cert_pem, &p.wrong_key_pem,
                                &p.other_ca_pem};
  // The CA set last: its presence tells readers the folder is complete.
  for (int i = 0; i < 6; ++i) {
    // Each file is written to a .tmp name and then renamed, so a reader never opens a half-written
    // file.
    auto tmp = fs::path(dir) / (names[i] + ".tmp");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << *texts[i];
    fs::rename(tmp, fs::path(dir) / names[i]);
  }
  return p;
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  // The folder is named by process id, so concurrent processes do not collide, while a repeated
  // name within one process overwrites the earlier file.
  auto dir = std::filesystem::temp_directory_path() / ("lumvex-tds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path.string();
}

}  // namespace lumvex::mssql::fake
