/*
 * Tests the SDK's symmetric, signing and key-handling primitives. These are AES-GCM and AES-CBC
 * boxes with PKCS#7 padding, deterministic P-256 ECDSA with RFC 6979 nonces, ECIES public
 * encryption, and PKCS#8 key import. Hex helpers build fixed inputs, and a scripted random source
 * forces key generation to retry. The peer() helper runs an external Python script that uses the
 * cryptography package, so boxes, keys and signatures are checked in both directions against an
 * independent implementation.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fake_vault.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/encoding.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;

// Parses hex two digits at a time, so a trailing odd digit is ignored; std::stoi throws on a
// non-hex pair.
Bytes unhex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::string hex(const Bytes& b) {
  std::string s = hex_encode(b.data(), b.size());
  return s;
}
// Copies decoded hex into a fixed-size array, and unfilled trailing bytes stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto b = unhex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}
// hex_encode output is uppercased so it can be compared with the uppercase vectors below.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// 32 bytes gives an AES-256 key, and a different fill value gives a different key of the same
// size.
Bytes key32(std::uint8_t fill = 7) { return Bytes(32, fill); }

// Runs crypto_peer.py (Python's cryptography package) on one request.
JsonValue peer(const std::string& request) {
  // The request goes into a temporary file, which the shell command then redirects into the
  // script's standard input.
  char in_path[] = "/tmp/vault-peer-in.XXXXXX";
  int fd = ::mkstemp(in_path);
  ::write(fd, request.data(), request.size());
  ::close(fd);
  // LUMVEX_VAULT_PYTHON3 and LUMVEX_VAULT_TEST_DIR come from the build as string macros.
  std::string cmd = std::string(LUMVEX_VAULT_PYTHON3) + " " + LUMVEX_VAULT_TEST_DIR + "/crypto_peer.py < " + in_path;
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(in_path);
  // Empty or unparsable peer output becomes a default JsonValue, so member lookups find nothing
  // and the comparisons fail rather than crash.
  auto v = parse_json(out);
  return v ? *v : JsonValue();
}
// A missing or non-string member yields an empty string.
std::string peer_hex(const JsonValue& v, const char* name) {
  const JsonValue* m = v.find(name);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A GCM box is a 12-byte nonce followed by the ciphertext and authentication data; empty plaintext
// gives 28 bytes.
TEST(Crypto, gcm_box_layout_and_refusals) {
  auto empty = encrypt_aes_gcm(Bytes{}, key32());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto a = *encrypt_aes_gcm(text("same"), key32());
  auto b = *encrypt_aes_gcm(text("same"), key32());
  // The nonce is drawn fresh on each call, so the same plaintext and key give different first 12
  // bytes.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
  EXPECT_EQ(*decrypt_aes_gcm(a, key32()), text("same"));

  struct Case {
    Bytes box;
    Bytes key;
    const char* error;
  };
  // Index 13 lies past the nonce, so flipping that bit must make authentication fail.
  Bytes tampered = a;
  tampered[13] ^= 1;
  // A 27-byte box passes the length check and fails authentication, while 11 bytes can't hold a
  // nonce. The 5-byte box with a 16-byte key reports the key size, so the key is checked before
  // the length.
  const Case cases[] = {
      {Bytes(27, 0), key32(), nullptr},  // authentication failure, library text
      {Bytes(11, 0), key32(), "Cryptography module Error: Data too short to contain nonce"},
      {a, Bytes(16, 7), "Cryptography module Error: Invalid key size"},
      {Bytes(5, 0), Bytes(16, 7), "Cryptography module Error: Invalid key size"},
      {tampered, key32(), nullptr},
      {a, key32(8), nullptr},
  };
  for (const auto& c : cases) {
    auto r = decrypt_aes_gcm(c.box, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::CryptoError);
    // Cases with a null error fail inside the cipher library, whose wording is not fixed here.
    if (c.error) {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  EXPECT_EQ(encrypt_aes_gcm(text("x"), Bytes(31, 0)).error().display(), "Cryptography module Error: Invalid key size");
}

// Sixteen 0xAB bytes gain a full padding block of sixteen 0x10 bytes, giving 16 IV + 32 ciphertext
// = 48. decrypt_aes_cbc returns the padded plaintext, and pkcs7_unpad is a separate step.
TEST(Crypto, cbc_and_pkcs7_edges) {
  Bytes data(16, 0xAB);
  auto box = encrypt_aes_cbc(data, key32());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), 48u);
  auto plain = decrypt_aes_cbc(*box, key32());
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 32u);
  EXPECT_EQ(Bytes(plain->begin() + 16, plain->end()), Bytes(16, 0x10));
  EXPECT_EQ(*pkcs7_unpad(*plain), data);
  // A given IV is used as is and stored as the first block of the box.
  auto fixed = encrypt_aes_cbc(text("abc"), key32(), Bytes(16, 1));
  EXPECT_EQ(Bytes(fixed->begin(), fixed->begin() + 16), Bytes(16, 1));
  // A box that is only an IV decrypts to zero bytes.
  EXPECT_EQ(decrypt_aes_cbc(Bytes(16, 0), key32())->size(), 0u);

  struct Case {
    Result<Bytes> r;
    const char* error;
  };
  // Each call runs while the array is initialised, and the loop checks only the stored results.
  Case cases[] = {
      {decrypt_aes_cbc(Bytes(17, 0), key32()), "Data is probably not encoded"},
      {decrypt_aes_cbc(Bytes(15, 0), key32()), "Data too short to contain IV"},
      {decrypt_aes_cbc(Bytes(32, 0), Bytes(24, 0)), "Invalid key size"},
      {encrypt_aes_cbc(text("a"), key32(), Bytes(12, 0)), "Invalid IV size"},
      {encrypt_aes_cbc(text("a"), key32(), Bytes{}), "Invalid IV size"},
      {encrypt_aes_cbc(text("a"), Bytes(16, 0)), "Invalid key size"},
      {pkcs7_unpad(Bytes{}), "Data is empty"},
      {pkcs7_unpad(Bytes{5, 5, 5, 5}), "Invalid padding bytes"},
      {pkcs7_unpad(Bytes{1, 2, 3, 2}), "Invalid padding bytes"},
      {pkcs7_unpad(Bytes{200}), "Invalid padding bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.error;
    // The errors carry the bare text, with no display prefix.
    EXPECT_EQ(c.r.error(), VaultSdkError(K::CryptoError, c.error));
  }
  // A last byte of 0 leaves the data unchanged, while {9,2,2} loses its two padding bytes. Padding
  // empty input yields one full block of 16s.
  EXPECT_EQ(*pkcs7_unpad(Bytes{1, 2, 0}), (Bytes{1, 2, 0}));
  EXPECT_EQ(*pkcs7_unpad(Bytes{9, 2, 2}), (Bytes{9}));
  EXPECT_EQ(pkcs7_pad(Bytes{}, 16), Bytes(16, 16));
}

// RFC 6979 appendix A.2.5: P-256 with SHA-256.
TEST(Crypto, rfc6979_vectors_p256_sha256) {
  // The private scalar and its 65-byte uncompressed public point, built from the test vector.
  const auto x = arr<32>("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const auto pub = arr<65>(
      "0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
      "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
  SigningKey key(x, pub);
  struct Vector {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Vector vectors[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& v : vectors) {
    auto msg = text(v.message);
    auto digest = sha256(msg.data(), msg.size());
    // The nonce is derived from the private scalar and the SHA-256 digest alone, and is compared
    // in uppercase hex.
    auto k = rfc6979_nonce(x, digest);
    EXPECT_EQ(upper(hex(Bytes(k.begin(), k.end()))), v.k) << v.message;
    auto sig = sign_request(msg, key);
    ASSERT_TRUE(sig);
    // DER: 30 len 02 lr r 02 ls s, integers without sign padding beyond one zero byte.
    const Bytes& d = *sig;
    // This walk assumes short-form DER lengths: d[3] is r's length, and s's length sits right
    // after r.
    std::size_t lr = d[3];
    Bytes r(d.begin() + 4, d.begin() + 4 + static_cast<long>(lr));
    std::size_t ls = d[5 + lr];
    Bytes s(d.begin() + 6 + static_cast<long>(lr), d.begin() + 6 + static_cast<long>(lr + ls));
    // A DER integer with its high bit set carries one extra 0x00 byte, so 33 bytes shrink back to
    // 32.
    auto strip = [](Bytes b) {
      while (b.size() > 32 && b[0] == 0) b.erase(b.begin());
      return b;
    };
    EXPECT_EQ(upper(hex(strip(r))), v.r) << v.message;
    Bytes ss = strip(s);
    while (ss.size() < 32) ss.insert(ss.begin(), 0);
    EXPECT_EQ(upper(hex(ss)), v.s) << v.message;
    EXPECT_EQ(*sign_request(msg, key), *sig) << "deterministic";
    EXPECT_TRUE(*verify_signature(msg, *sig, Bytes(pub.begin(), pub.end())));
  }
}

// Every verification fault comes back as an error result, never as a successful false.
TEST(Crypto, signature_faults_are_errors_never_false) {
  auto key = generate_signing_key();
  ASSERT_TRUE(key);
  Bytes data = text("payload");
  Bytes sig = *sign_request(data, *key);
  Bytes pub = public_key_to_sec1(*key);
  Bytes other = data;
  other[0] ^= 1;
  auto mismatch = verify_signature(other, sig, pub);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().text().starts_with("Failed to verify signature: "));
  Bytes bad_der = sig;
  // 0x31 replaces the DER SEQUENCE tag 0x30, so parsing fails before any check of the signature
  // itself.
  bad_der[0] = 0x31;
  EXPECT_TRUE(verify_signature(data, bad_der, pub).error().text().starts_with(
      "Failed to parse signature from der while verification: "));
  Bytes trailing = sig;
  // A trailing byte after a well-formed DER signature is still refused at parsing.
  trailing.push_back(0);
  EXPECT_TRUE(verify_signature(data, trailing, pub).error().text().starts_with("Failed to parse signature"));
  // 64 bytes of 0x04 is not a valid SEC1 encoding, so loading the key fails first.
  EXPECT_TRUE(verify_signature(data, sig, Bytes(64, 4)).error().text().starts_with(
      "Failed to load public key from sec1 bytes: "));
}

TEST(Crypto, ecies_to_a_bad_key_is_refused) {
  // A 64-byte key has the wrong length. A 65-byte key with the 0x04 tag but a point off the curve
  // gets the same bare text.
  auto r = public_encrypt(key32(), Bytes(64, 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Cryptography module Error: Invalid server public key!");
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  EXPECT_EQ(public_encrypt(key32(), off_curve).error().text(), "Invalid server public key!");
}

// A generated PKCS#8 DER key round-trips through standard base64. The public point extracted from
// it matches the loaded key and is 65 bytes, and url-safe base64 of the same DER works too.
TEST(Crypto, pkcs8_round_trip_and_both_alphabets) {
  auto der = generate_private_key_der();
  ASSERT_TRUE(der);
  std::string std_text = bytes_to_base64(*der);
  auto key = private_key_from_der(std_text);
  ASSERT_TRUE(key);
  auto pub = extract_public_key_bytes(std_text);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, public_key_to_sec1(*key));
  EXPECT_EQ(pub->size(), 65u);
  std::string url_text = base64_encode(der->data(), der->size(), Base64Alphabet::UrlSafe, Base64Padding::Padded);
  EXPECT_EQ(*extract_public_key_bytes(url_text), *pub);
  // Dropping the last base64 character makes decoding fail with DecodeError before any DER
  // parsing.
  auto short_text = extract_public_key_bytes(std_text.substr(0, std_text.size() - 1));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().kind(), K::DecodeError);
  auto not_der = private_key_from_der("AAAA");
  ASSERT_FALSE(not_der);
  EXPECT_TRUE(not_der.error().text().starts_with("Failed to convert DER to SecretKey: "));
}

TEST(Crypto, key_generation_draws_again_out_of_range) {
  // First draw: the group order itself (not below n), then a valid scalar.
  Bytes stream = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  Bytes zero(32, 0);
  stream.insert(stream.end(), zero.begin(), zero.end());
  Bytes good(32, 0);
  good[31] = 5;
  stream.insert(stream.end(), good.begin(), good.end());
  testing::ScriptedRandom src(std::vector<std::uint8_t>(stream.begin(), stream.end()));
  ScopedRandomSource scope(src);
  auto key = generate_signing_key();
  ASSERT_TRUE(key);
  // Both the first and the zero draw are rejected, so generation takes exactly three calls and
  // keeps the third scalar.
  EXPECT_EQ(src.calls(), 3);
  EXPECT_EQ(key->scalar()[31], 5);
}

// Our boxes and signatures open on the Python side, and Python's open here.
TEST(Crypto, interoperates_with_an_independent_implementation) {
  auto der = generate_private_key_der();
  ASSERT_TRUE(der);
  // The peer reports the curve name and public point of our DER key, which must match our own
  // extraction.
  auto inspected = peer("{\"op\":\"inspect_der\",\"der\":\"" + hex(*der) + "\"}");
  EXPECT_EQ(peer_hex(inspected, "curve"), "secp256r1");
  EXPECT_EQ(peer_hex(inspected, "point"), hex(*extract_public_key_bytes(bytes_to_base64(*der))));

  auto theirs = peer("{\"op\":\"keypair\"}");
  Bytes their_der = unhex(peer_hex(theirs, "der"));
  Bytes their_point = unhex(peer_hex(theirs, "point"));
  // The peer's point must be a 65-byte uncompressed point, and our DER parser must recover the
  // same point from its key.
  ASSERT_EQ(their_point.size(), 65u);
  EXPECT_EQ(*extract_public_key_bytes(bytes_to_base64(their_der)), their_point);

  Bytes secret = generate_random_bytes(32);
  auto box = public_encrypt(secret, their_point);
  ASSERT_TRUE(box);
  // Sealing a 32-byte secret yields 125 bytes beginning with 0x04. Each call is randomised, so a
  // second box differs.
  EXPECT_EQ(box->size(), 125u);
  EXPECT_EQ((*box)[0], 0x04);
  EXPECT_NE(*public_encrypt(secret, their_point), *box);
  auto opened = peer("{\"op\":\"ecies_open\",\"der\":\"" + hex(their_der) + "\",\"box\":\"" + hex(*box) + "\"}");
  EXPECT_EQ(peer_hex(opened, "plain"), hex(secret));
  Bytes extra = text("client-id");
  // Extra data given when sealing must also be passed to the peer, or opening the box fails there.
  auto box2 = public_encrypt(secret, their_point, extra);
  auto opened2 = peer("{\"op\":\"ecies_open\",\"der\":\"" + hex(their_der) + "\",\"box\":\"" + hex(*box2) +
                      "\",\"extra\":\"" + hex(extra) + "\"}");
  EXPECT_EQ(peer_hex(opened2, "plain"), hex(secret));

  auto our_key = *private_key_from_der(bytes_to_base64(*der));
  Bytes data = text("signed bytes");
  Bytes sig = *sign_request(data, our_key);
  auto verified = peer("{\"op\":\"verify\",\"point\":\"" + hex(public_key_to_sec1(our_key)) + "\",\"data\":\"" + hex(data) +
                       "\",\"sig\":\"" + hex(sig) + "\"}");
  // The peer's reply must hold an "ok" member before its boolean value is read.
  ASSERT_TRUE(verified.find("ok"));
  EXPECT_TRUE(verified.find("ok")->as_bool());

  auto signed_by_them = peer("{\"op\":\"sign\",\"der\":\"" + hex(their_der) + "\",\"data\":\"" + hex(data) + "\"}");
  EXPECT_TRUE(*verify_signature(data, unhex(peer_hex(signed_by_them, "sig")), their_point));

}

// decrypt_aes_gcm_to_text takes the box as url-safe base64 text, and input that isn't base64 fails
// at decoding.
TEST(Crypto, gcm_text_values) {
  Bytes box = *encrypt_aes_gcm(text("{\"a\":1}"), key32());
  EXPECT_EQ(*decrypt_aes_gcm_to_text(text(bytes_to_url_safe_str(box)), key32()), "{\"a\":1}");
  auto bad = decrypt_aes_gcm_to_text(text("!!!"), key32());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Base64 decode error: "));
}

}  // namespace
}  // namespace lumvex::vault_sdk
