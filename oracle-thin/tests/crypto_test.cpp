/*
 * Checks the crypto helpers against fixed vectors: the 11g and 12c password keys,
 * PBKDF2-HMAC-SHA512 against golden files, AES-192 and AES-256 CBC with a zero IV, and the hex
 * codec. Keys come back as objects whose view() exposes the bytes, which the tests copy or render
 * as uppercase hex.
 */
#include <gtest/gtest.h>

#include "golden.hpp"
#include "lumvex/oracle_thin/crypto.hpp"

using namespace lumvex::oracle_thin;
using lumvex::oracle_thin::testing::golden_bytes;
using lumvex::oracle_thin::testing::hex;

TEST(VerifierExamples, published_epsilon_values) {
  auto k11 = derive_password_key_11g(as_bytes("epsilon"), hex("62003DC02FFF7D7CF8C6"));
  // The expected 24-byte key ends in four zero bytes.
  EXPECT_EQ(hex_upper(k11->view()), "8F2D65FB5547B71C8DA3760F10960428CD307B1C00000000");
  const Bytes salt = hex("EB4FDEC478FB7C7CBFBBAC57BA3EF22C");
  auto speedy = derive_speedy_pbkdf2(as_bytes("epsilon"), salt, 4096);
  // The SHA-512 of the PBKDF2 output followed by the salt begins with exactly the 32 bytes that
  // derive_password_key_12c returns.
  Bytes in(speedy->view().begin(), speedy->view().end());
  in.insert(in.end(), salt.begin(), salt.end());
  EXPECT_EQ(hex_upper(*sha512(in)),
            "23D1F8CAC9001F69630ED2DD8DF67DD3BE5C470B5EA97B622F757FE102D8BF14BEDC94A3CC046D10858D885DB656DC0CBF"
            "899A79CD8C76B788744844CADE54EE");
  EXPECT_EQ(hex_upper(derive_password_key_12c(as_bytes("epsilon"), salt, 4096)->view()),
            "23D1F8CAC9001F69630ED2DD8DF67DD3BE5C470B5EA97B622F757FE102D8BF14");
}

TEST(Pbkdf2, matches_hashlib) {
  auto a = pbkdf2_hmac_sha512(as_bytes("password"), as_bytes("salt"), 1, 64);
  // golden_bytes loads a stored expected value by name.
  EXPECT_EQ(Bytes(a->view().begin(), a->view().end()), golden_bytes("pbkdf2.a"));
  auto b = pbkdf2_hmac_sha512(as_bytes("passwordPASSWORDpassword"), as_bytes("saltSALTsaltSALTsaltSALTsaltSALTsalt"),
                              4096, 40);
  EXPECT_EQ(Bytes(b->view().begin(), b->view().end()), golden_bytes("pbkdf2.b"));
  // No iterations would make no key, yet the old code handed out the zeroed buffer as one.
  for (std::uint32_t n : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    auto none = pbkdf2_hmac_sha512(as_bytes("password"), as_bytes("salt"), n, 64);
    ASSERT_FALSE(none) << n;
    EXPECT_EQ(none.error().kind, ThinErrorKind::Internal) << n;
  }
}

TEST(AesCbc, nist_vectors_with_the_iv_folded_into_the_first_block) {
  // SP 800-38A F.2 uses IV 00..0F; with a zero IV the first plaintext block carries it.
  Bytes pt = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
      "9b17ad2b417be66c3710");
  // XORing byte i with i folds IV 00..0F into the first block, so zero-IV CBC produces the
  // published ciphertext.
  for (int i = 0; i < 16; ++i) pt[std::size_t(i)] ^= std::uint8_t(i);
  struct Case {
    const char* key;
    const char* ct;
  } cases[] = {
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e2798859"
       "8881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39b"
       "e9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    const Bytes key = hex(c.key), ct = hex(c.ct);
    // The key length selects between the AES-192 and AES-256 entry points.
    const bool k24 = key.size() == 24;
    auto enc = k24 ? aes_cbc_encrypt_192(key, pt) : aes_cbc_encrypt_256(key, pt);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->size(), 80u);  // a whole padding block after 64 bytes
    EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 64), ct);
    auto dec = k24 ? aes_cbc_decrypt_192(key, *enc) : aes_cbc_decrypt_256(key, *enc);
    ASSERT_TRUE(dec);
    ASSERT_EQ(dec->size(), 80u);  // padding kept
    EXPECT_EQ(Bytes(dec->view().begin(), dec->view().begin() + 64), pt);
    // Decryption returns the 16 padding bytes of value 16 instead of stripping them.
    EXPECT_EQ(Bytes(dec->view().begin() + 64, dec->view().end()), Bytes(16, 16));
  }
}

TEST(AesCbc, argument_checks) {
  // Key length is checked first, even when the data is empty.
  EXPECT_EQ(aes_cbc_encrypt_192(Bytes(16), Bytes{}).error().text(), "protocol error: AES-192 key must be 24 bytes, got 16");
  EXPECT_EQ(aes_cbc_decrypt_256(Bytes(24), Bytes(16)).error().text(),
            "protocol error: AES-256 key must be 32 bytes, got 24");
  EXPECT_EQ(aes_cbc_decrypt_256(Bytes(32), Bytes(15)).error().text(),
            "protocol error: Ciphertext length must be a multiple of 16 bytes, got 15");
  // Empty ciphertext cannot be decrypted, while empty plaintext encrypts to one whole padding
  // block.
  EXPECT_FALSE(aes_cbc_decrypt_192(Bytes(24), Bytes{}));
  EXPECT_EQ(aes_cbc_encrypt_256(Bytes(32), Bytes{})->size(), 16u);
}

TEST(Hex, decodes_both_cases_and_reports_faults) {
  EXPECT_EQ(*hex_decode("0aFf"), Bytes({0x0A, 0xFF}));
  // Odd length and non-hex characters both fail.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_EQ(hex_upper(Bytes({0xAB, 0x01})), "AB01");
}
