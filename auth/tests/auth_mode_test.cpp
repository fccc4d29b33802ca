#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "lumvex/auth/auth_mode.hpp"
#include "lumvex/auth/session.hpp"
#include "lumvex/core/encoding.hpp"
#include "test_support.hpp"

namespace lumvex::auth {
namespace {

using testing::field;
using testing::LogCapture;

constexpr std::string_view kReconnect = "Invalid connection, please try to reconnect";
constexpr std::string_view kTampered = "Decryption failed \u2014 invalid key or tampered data";
constexpr std::string_view kPayload = R"({"type":"postgres","host":"db.internal","port":5432,"username":"app","password":"s3cret"})";

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string url64(const Bytes& b) {
  return base64_encode(b.data(), b.size(), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

Bytes gzip(const Bytes& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, in.size()) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// nonce | ciphertext | tag, the way a gateway seals credentials.
Bytes seal(const Bytes& key, const Bytes& plain) {
  Bytes nonce(12);
  RAND_bytes(nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  Bytes ct(plain.size() + 16);
  int len = 0;
  int total = 0;
  if (!plain.empty()) {
    EVP_EncryptUpdate(ctx, ct.data(), &len, plain.data(), static_cast<int>(plain.size()));
    total = len;
  }
  EVP_EncryptFinal_ex(ctx, ct.data() + total, &len);
  total += len;
  ct.resize(static_cast<std::size_t>(total));
  Bytes tag(16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  Bytes blob = nonce;
  blob.insert(blob.end(), ct.begin(), ct.end());
  blob.insert(blob.end(), tag.begin(), tag.end());
  return blob;
}

// ---- Plain ----

TEST(AuthPlainMode, decodes_padded_standard_base64_payload) {
  auto p = decode_url_login_credentials(AuthMode::plain(), base64_encode(kPayload));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->type, "postgres");
  EXPECT_EQ(p->host, "db.internal");
  EXPECT_EQ(p->port, 5432);
  EXPECT_EQ(p->password.view(), "s3cret");
}

TEST(AuthPlainMode, refuses_other_base64_forms_with_fixed_message_and_debug_event) {
  // "~~~" encodes with a "+", so the URL-safe spelling differs from the standard one.
  const std::string json = R"({"type":"mysql","host":"h","database":"~~~~"})";
  const std::string standard = base64_encode(json);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  std::string url_safe = standard;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded_json = R"({"type":"mysql","host":"h"})";
  while (unpadded_json.size() % 3 == 0) unpadded_json += ' ';
  std::string unpadded = base64_encode(unpadded_json);
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();

  for (const auto& text : {url_safe, unpadded, standard + "\n", std::string("ab$=")}) {
    LogCapture logs;
    auto p = decode_url_login_credentials(AuthMode::plain(), text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error(), AppError::auth(std::string(kReconnect)));
    auto events = logs.from("lumvexdb_auth::auth_mode");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].message, "url-login: standard base64 decode failed (Plain mode)");
    EXPECT_NE(field(events[0], "error"), "<absent>");
  }
}

TEST(AuthPlainMode, empty_text_fails_as_empty_json_document) {
  auto p = decode_url_login_credentials(AuthMode::plain(), "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), AppError::auth("Invalid credentials JSON: EOF while parsing a value at line 1 column 0"));
}

TEST(AuthPlainMode, does_not_decompress_gzip) {
  const auto gz = gzip(to_bytes(kPayload));
  auto p = decode_url_login_credentials(AuthMode::plain(), base64_encode(std::string_view(
                                                                reinterpret_cast<const char*>(gz.data()), gz.size())));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("Authentication failed: Invalid credentials JSON: "));
}

// ---- Symmetric ----

class AuthSymmetricMode : public ::testing::Test {
 protected:
  Bytes key = [] {
    Bytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
  }();
  AuthMode mode = AuthMode::symmetric(SecretString(base64_encode(key.data(), key.size())));

  Result<CredentialPayload> decode(std::string_view creds) { return decode_url_login_credentials(mode, creds); }
  static void expect_auth(const Result<CredentialPayload>& r, std::string_view message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::auth(std::string(message)));
  }
};

TEST_F(AuthSymmetricMode, plain_and_gzip_plaintexts_give_the_same_payload) {
  auto direct = decode(url64(seal(key, to_bytes(kPayload))));
  auto zipped = decode(url64(seal(key, gzip(to_bytes(kPayload)))));
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ(*direct, *zipped);
  EXPECT_EQ(direct->host, "db.internal");
}

TEST_F(AuthSymmetricMode, key_of_wrong_length_is_reported_before_credentials) {
  Bytes short_key(16, 1);
  auto m = AuthMode::symmetric(SecretString(base64_encode(short_key.data(), short_key.size())));
  for (std::string_view creds : {"", "garbage", "AAAA"}) {
    auto r = decode_url_login_credentials(m, creds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::auth("AES key must be 32 bytes, got 16"));
  }
}

TEST_F(AuthSymmetricMode, badly_encoded_key_names_the_fault) {
  auto m = AuthMode::symmetric(SecretString("not*a*key"));
  auto r = decode_url_login_credentials(m, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Authentication failed: Invalid key encoding: "));
  EXPECT_NE(r.error().message().find("offset 3"), std::string::npos) << r.error().message();
}

TEST_F(AuthSymmetricMode, refuses_padded_or_standard_alphabet_credentials) {
  const auto blob = seal(key, to_bytes(kPayload));
  std::string padded = base64_encode(blob.data(), blob.size(), Base64Alphabet::UrlSafe, Base64Padding::Padded);
  if (padded.back() != '=') padded += "==";
  LogCapture logs;
  expect_auth(decode(padded), kReconnect);
  expect_auth(decode("abc+"), kReconnect);
  auto events = logs.from("lumvexdb_auth::auth_mode");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "url-login: url-safe base64 decode failed (Symmetric mode)");
}

TEST_F(AuthSymmetricMode, short_blob_and_empty_plaintext) {
  expect_auth(decode(url64(Bytes(27, 9))), "Encrypted data too short");
  // 28 bytes: a valid tag over nothing, then an empty JSON document.
  const auto empty = seal(key, {});
  ASSERT_EQ(empty.size(), 28u);
  expect_auth(decode(url64(empty)), "Invalid credentials JSON: EOF while parsing a value at line 1 column 0");
}

TEST_F(AuthSymmetricMode, any_flipped_bit_or_wrong_key_is_refused) {
  const auto blob = seal(key, to_bytes(kPayload));
  for (std::size_t byte : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() / 2, blob.size() - 16,
                           blob.size() - 1}) {
    auto bad = blob;
    bad[byte] ^= 0x01;
    expect_auth(decode(url64(bad)), kTampered);
  }
  Bytes other = key;
  other[31] ^= 0x80;
  auto m = AuthMode::symmetric(SecretString(base64_encode(other.data(), other.size())));
  auto r = decode_url_login_credentials(m, url64(blob));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::auth(std::string(kTampered)));
}

TEST_F(AuthSymmetricMode, broken_gzip_reports_decompressor_text) {
  Bytes fake{0x1F, 0x8B, 0x08, 0x00, 0xFF, 0xFF};
  auto r = decode(url64(seal(key, fake)));
  ASSERT_FALSE(r);
  const auto msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("Authentication failed: Failed to decompress credentials: ")) << msg;
  EXPECT_GT(msg.size(), std::string("Authentication failed: Failed to decompress credentials: ").size());

  auto truncated = gzip(to_bytes(kPayload));
  truncated.resize(truncated.size() - 4);  // no length trailer
  auto t = decode(url64(seal(key, truncated)));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("Authentication failed: Failed to decompress credentials: "));
}

TEST_F(AuthSymmetricMode, accepts_entra_token_payloads_through_the_guard) {
  const std::string json =
      R"({"type":"mssql","host":"sql.example","advanced_options":{"driver":"mssql","auth_mode":"aad_token"}})";
  auto r = reject_aad_token_in_plain_mode(mode, url64(seal(key, to_bytes(json))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->advanced_options->mssql()->auth_mode, MssqlAuthMode::AadToken);
}

TEST(AuthHandoffMode, refuses_every_text) {
  for (std::string_view creds : {"", "anything", "eyJ0eXBlIjoicG9zdGdyZXMifQ=="}) {
    auto r = decode_url_login_credentials(AuthMode::handoff(SecretString("secret"), "https://x"), creds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::auth("Handoff mode uses token exchange, not URL credentials"));
  }
}

}  // namespace
}  // namespace lumvex::auth
