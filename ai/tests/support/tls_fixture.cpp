#include "support/tls_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lumvex::ai::testing {

namespace {
std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* d = nullptr;
  // d points into the BIO's own buffer, so the string copies it before BIO_free releases that
  // memory.
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The issuer argument supplies the authority side, such as the key identifier. For the
  // self-signed CA it is the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* c = X509_new();
  // Version value 2 means X.509 v3, which is required for the extensions added below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from one hour before now until one day after, so small clock differences do not make the
  // fresh certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer, the subject name is also used as the issuer name, so the certificate is
  // self-issued.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, issuer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(c, issuer, NID_ext_key_usage, "serverAuth");
  }
  // Signed with the issuer's key when one is given, otherwise with the certificate's own key.
  X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}
}  // namespace

const TestTls& test_tls() {
  // The function-local static runs the lambda exactly once, even if the first calls happen
  // concurrently, so every caller gets the same CA and certificate.
  static const TestTls tls = [] {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Lumvex Test CA", nullptr, nullptr, 1);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, 2);
    TestTls t{pem_of(ca), pem_of(cert), pem_of(key)};
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return t;
  }();
  return tls;
}

}  // namespace lumvex::ai::testing
