/*
 * Tests VaultSdkError's display text for every variant, the insertion of payloads and nesting of
 * texts, equality, the debug form, and the mapping from JSON parse errors. The display table must
 * follow the enum's declaration order and match its variant count, so adding a variant requires a
 * new row. The three file-system variants also take an IoError, whose message follows the payload.
 */
#include <gtest/gtest.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;

// The expected text is built with the payload "x", plus ": disk gone" for the file-system kinds.
struct DisplayCase {
  K kind;
  const char* expected;  // for payload "x"
};

// Every variant, with the payload "x" where it takes one.
const DisplayCase kDisplay[] = {
    {K::InvalidBase64, "Invalid Base64 encoding"},
    {K::DecodedBytesTooShort, "Decoded byte array is too short"},
    {K::NotImplemented, "Not implemented functionality: x"},
    {K::InvalidLength, "Invalid length: x"},
    {K::InsufficientBytes, "Insufficient bytes in input: x"},
    {K::CacheSaveError, "Save Error: x"},
    {K::CacheRetrieveError, "Retrieve Error: x"},
    {K::CachePurgeError, "Purge Error: x"},
    {K::SecretManagerCreationError, "Secret manager creation Error: x"},
    {K::StorageError, "Storage Error: x"},
    {K::DirectoryCreationError, "Directory Creation failed: x: disk gone"},
    {K::FileCreationError, "File Creation failed: x: disk gone"},
    {K::FileWriteError, "File Write failed: x: disk gone"},
    {K::SerializationError, "JSON serialization/deserialization failed: x"},
    {K::DeserializationError, "Deserialization Error: x"},
    {K::HTTPError, "Error sending or receiving data from lumvex servers. Exact message includes : x"},
    {K::DataConversionError, "Data Conversion Error: x"},
    {K::CustomError, "x"},
    {K::DecodeError, "Decode Error: x"},
    {K::StringConversionError, "String Conversion Error: x"},
    {K::CryptoError, "Cryptography module Error: x"},
    {K::RecordDataError, "Record data error: x"},
    {K::InvalidPayloadError, "payload doesn't belong to any of these types: x"},
    {K::IOError, "IO Error: x"},
    {K::PathError, "Path Error: x"},
    {K::KeyNotFoundError, "Key not found: x"},
    {K::FileError, "File Error: x"},
    {K::PasswordCreationError, "Password creation Error: x"},
    {K::TOTPError, "TOTP Error: x"},
    {K::NotationError, "Notation Error: x"},
    {K::RecordNotFoundError, "Record not found: x"},
    {K::FieldNotFoundError, "Field not found: x"},
    {K::AuthenticationError, "Authentication failed: x"},
    {K::InvalidTokenError, "Invalid token: x"},
    {K::TransactionError, "Transaction error: x"},
    {K::ConfigurationError, "Configuration error: x"},
};

TEST(VaultSdkError, displays_every_variant_with_its_fixed_text) {
  // The count check catches a missing row, and the index check below catches rows out of
  // declaration order.
  ASSERT_EQ(std::size(kDisplay), static_cast<std::size_t>(VaultSdkError::kVariantCount));
  // Only the message of this IoError shows in the display text; its kind name and code do not
  // appear.
  IoError io{"Other", 5, "disk gone"};
  for (std::size_t i = 0; i < std::size(kDisplay); ++i) {
    const auto& c = kDisplay[i];
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << "declared out of order";
    VaultSdkError e = (c.kind == K::DirectoryCreationError || c.kind == K::FileCreationError || c.kind == K::FileWriteError)
                          ? VaultSdkError(c.kind, "x", io)
                          : VaultSdkError(c.kind, "x");
    EXPECT_EQ(fmt_vault_sdk_error(e), c.expected) << variant_name(c.kind);
  }
}

// The payload is inserted as is: braces are not formatted, an empty CustomError shows as empty,
// and nesting one display text in another stacks the prefixes.
TEST(VaultSdkError, inserts_payload_verbatim_and_nests_display_texts) {
  EXPECT_EQ(VaultSdkError(K::CustomError, "").display(), "");
  EXPECT_EQ(VaultSdkError(K::StorageError, "a {} b: c\nd").display(), "Storage Error: a {} b: c\nd");
  VaultSdkError inner(K::CryptoError, "bad key");
  VaultSdkError outer(K::StorageError, inner.display());
  EXPECT_EQ(outer.display(), "Storage Error: Cryptography module Error: bad key");
  VaultSdkError twice(K::SecretManagerCreationError,
                      VaultSdkError(K::SecretManagerCreationError, "Public key not found for key id: 10").display());
  EXPECT_EQ(twice.display(),
            "Secret manager creation Error: Secret manager creation Error: Public key not found for key id: 10");
}

// Equality compares kind and text only, so two IoErrors with different kinds, codes and messages
// still compare equal.
TEST(VaultSdkError, equality_compares_variant_and_text_but_not_io_error) {
  EXPECT_EQ(VaultSdkError(K::InvalidBase64), VaultSdkError(K::InvalidBase64));
  EXPECT_EQ(VaultSdkError(K::RecordNotFoundError, "a"), VaultSdkError(K::RecordNotFoundError, "a"));
  EXPECT_NE(VaultSdkError(K::RecordNotFoundError, "a"), VaultSdkError(K::RecordNotFoundError, "b"));
  EXPECT_NE(VaultSdkError(K::StorageError, "a"), VaultSdkError(K::IOError, "a"));
  EXPECT_EQ(VaultSdkError(K::DirectoryCreationError, "d", IoError{"NotFound", 2, "one"}),
            VaultSdkError(K::DirectoryCreationError, "d", IoError{"Other", 5, "two"}));
}

// The debug form is the bare variant name, followed by the text in parentheses, quoted and
// escaped, when there is one.
TEST(VaultSdkError, diagnostic_form_names_the_variant) {
  EXPECT_EQ(VaultSdkError(K::DecodedBytesTooShort).debug(), "DecodedBytesTooShort");
  EXPECT_EQ(VaultSdkError(K::CryptoError, "a\"b").debug(), "CryptoError(\"a\\\"b\")");
}

// A syntax failure becomes SerializationError carrying the JSON error's message, while a
// Data-category failure becomes DeserializationError.
TEST(VaultSdkError, json_failures_map_by_category) {
  auto syntax = parse_json("{\"a\": ");
  ASSERT_FALSE(syntax);
  auto s = vault_sdk_error_from_json(syntax.error());
  EXPECT_EQ(s.kind(), K::SerializationError);
  EXPECT_EQ(s.text(), syntax.error().message());
  JsonError data(JsonError::Category::Data, "missing field `name`", 1, 2);
  auto d = vault_sdk_error_from_json(data);
  EXPECT_EQ(d.kind(), K::DeserializationError);
  EXPECT_EQ(d.display(), "Deserialization Error: " + data.message());
}

}  // namespace
}  // namespace lumvex::vault_sdk
