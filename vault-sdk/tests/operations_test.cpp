/*
 * Tests the payload preparers for update, get and create requests against an in-memory config
 * store. The helpers build a store holding only a client id and a record whose key is 32 bytes of
 * 9. sent_fields() undoes the update payload's URL-safe base64 and AES-GCM under that same key to
 * read back the fields that would be sent. The tests pin which file-reference edits happen before
 * sending and when a transaction type survives. They also pin when a public key is included, how
 * the create payload wraps its keys, and the exact error texts for missing config entries.
 */
#include <gtest/gtest.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/operations.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;

// The EXPECT records a test failure if storing the client id fails, but the store is still
// returned.
ConfigStorage config_with_id() {
  auto s = ConfigStorage::in_memory();
  EXPECT_TRUE(config_storage_set(s, ConfigKey::ClientId, "cid"));
  return s;
}

VaultRecord record(std::string_view fields) {
  VaultRecord r;
  r.uid = "r1";
  r.record_key = Bytes(32, 9);
  map_set(r.record_dict, "title", JsonValue::string("T"));
  map_set(r.record_dict, "fields", *parse_json(fields));
  return r;
}

// Reverses the encoding of p.data in three steps: URL-safe base64, then AES-GCM under the key
// record() sets, then JSON. Only the "fields" member is written back, for comparison.
std::string sent_fields(const UpdatePayload& p) {
  auto box = url_safe_base64_to_bytes(p.data);
  auto plain = decrypt_aes_gcm(*box, Bytes(32, 9));
  auto dict = parse_json(std::string(plain->begin(), plain->end()));
  return write_json(*dict->find("fields"));
}

TEST(UpdatePayloadPrep, file_reference_edits_before_sending) {
  struct Case {
    const char* fields;
    std::vector<std::string> links;
    const char* expected;
  };
  // Each case lists the stored fields, the links to remove, and the fields expected in the
  // payload. Without links, all fileRef values merge into the first fileRef, which loses its
  // label, and empty fileRefs vanish. With links, listed uids are dropped only from fileRef fields
  // (a text field keeps "X"), and a fileRef left empty goes. For example, ["X","Y"] minus {"X"}
  // leaves ["Y"].
  const Case cases[] = {
      {R"([{"type":"text","value":[1]},{"type":"fileRef","label":"L","value":["A"]},{"type":"note"},{"type":"fileRef","value":["B","C"]},{"type":"url"}])",
       {}, R"([{"type":"text","value":[1]},{"type":"fileRef","value":["A","B","C"]},{"type":"note"},{"type":"url"}])"},
      {R"([{"type":"fileRef","label":"only","value":[]},{"type":"text"}])", {}, R"([{"type":"text"}])"},
      {R"([{"type":"fileRef","value":["X","Y"]}])", {"X"}, R"([{"type":"fileRef","value":["Y"]}])"},
      {R"([{"type":"fileRef","value":["X"]},{"type":"text"}])", {"X"}, R"([{"type":"text"}])"},
      {R"([{"type":"text","value":["X"]}])", {"X"}, R"([{"type":"text","value":["X"]}])"},
      {R"([{"type":"fileRef","value":["u1"]},{"type":"fileRef","value":["u1","u2"]}])", {"u1"},
       R"([{"type":"fileRef","value":["u2"]}])"},
  };
  for (const auto& c : cases) {
    std::optional<UpdateOptions> opts;
    // Links reach the preparer only through options, here with type None. links2_remove is set
    // exactly when links were given.
    if (!c.links.empty()) opts = UpdateOptions{UpdateTransactionType::None, c.links};
    auto p = prepare_update_payload(config_with_id(), record(c.fields), opts);
    ASSERT_TRUE(p) << c.fields;
    EXPECT_EQ(sent_fields(*p), c.expected) << c.fields;
    EXPECT_EQ(p->links2_remove.has_value(), !c.links.empty());
  }
}

TEST(UpdatePayloadPrep, transaction_type_rules) {
  struct Case {
    std::optional<UpdateOptions> options;
    std::optional<UpdateTransactionType> expected;
  };
  // A transaction type survives only when options name a non-None type. General is dropped once
  // links are present, while Rotation is kept with them.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {UpdateOptions{UpdateTransactionType::None, {}}, std::nullopt},
      {UpdateOptions{UpdateTransactionType::General, {}}, UpdateTransactionType::General},
      {UpdateOptions{UpdateTransactionType::General, {"x"}}, std::nullopt},
      {UpdateOptions{UpdateTransactionType::Rotation, {"x"}}, UpdateTransactionType::Rotation},
  };
  for (const auto& c : cases) {
    auto p = prepare_update_payload(config_with_id(), record("[]"), c.options);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->transaction_type, c.expected);
  }
  // record() sets no revision, so the payload carries 0.
  auto no_revision = prepare_update_payload(config_with_id(), record("[]"), std::nullopt);
  EXPECT_EQ(no_revision->revision, 0);
  auto no_id = prepare_update_payload(ConfigStorage::in_memory(), record("[]"), std::nullopt);
  EXPECT_EQ(no_id.error(), VaultSdkError(K::CustomError, "client id not found in config"));
  // A 16-byte record key is rejected by the AES-GCM step and surfaces as a Cryptography module
  // error.
  VaultRecord short_key = record("[]");
  short_key.record_key = Bytes(16, 1);
  EXPECT_EQ(prepare_update_payload(config_with_id(), short_key, std::nullopt).error().display(),
            "Cryptography module Error: Invalid key size");
}

// Before an app key is stored, the payload carries the public key derived from the stored private
// key; once an app key exists, it is left out. The empty first list in QueryOptions leaves
// requested_records unset, while the folder list and the links flag pass through.
TEST(GetPayloadPrep, public_key_only_before_binding) {
  auto store = config_with_id();
  auto der = *generate_private_key_der();
  EXPECT_TRUE(config_storage_set(store, ConfigKey::PrivateKey, bytes_to_base64(der)));
  auto unbound = prepare_get_payload(store, QueryOptions{{}, {"f1"}, true});
  ASSERT_TRUE(unbound);
  // The expected value is the public key extracted from the same base64 DER, re-encoded as
  // standard base64.
  EXPECT_EQ(unbound->public_key, bytes_to_base64(*extract_public_key_bytes(bytes_to_base64(der))));
  EXPECT_FALSE(unbound->requested_records);
  EXPECT_EQ(unbound->requested_folders, std::vector<std::string>{"f1"});
  EXPECT_EQ(unbound->request_links, true);
  EXPECT_TRUE(config_storage_set(store, ConfigKey::AppKey, "AAAA"));
  EXPECT_FALSE(prepare_get_payload(store, std::nullopt)->public_key);
  // Unlike update, the get preparer reports a missing client id as a Storage Error with its own
  // wording.
  EXPECT_EQ(prepare_get_payload(ConfigStorage::in_memory(), std::nullopt).error().display(),
            "Storage Error: Client ID not found");
}

// Each failure case below leaves out one input the create preparer needs: folder key, owner public
// key, or client id.
TEST(CreatePayloadPrep, keys_and_failures) {
  auto store = config_with_id();
  auto owner = *generate_signing_key();
  EXPECT_TRUE(config_storage_set(store, ConfigKey::OwnerPublicKey, bytes_to_base64(public_key_to_sec1(owner))));
  Bytes folder_key(32, 4);
  std::string json = R"({"title":"x"})";
  auto p = prepare_create_payload(store, CreateOptions{"sf", std::nullopt}, Bytes(json.begin(), json.end()), folder_key);
  ASSERT_TRUE(p) << p.error().display();
  // 80 base64 characters decode to 60 bytes: the 32-byte record key plus 28 bytes of AES-GCM
  // overhead.
  EXPECT_EQ(p->folder_key.size(), 80u);
  EXPECT_EQ(p->record_uid.size(), 22u);
  // folder_key wraps a fresh record key under the given folder key, and data is the JSON sealed
  // under that record key. Decrypting in two steps therefore returns the original text.
  auto rk = decrypt_aes_gcm(*base64_to_bytes(p->folder_key), folder_key);
  ASSERT_TRUE(rk);
  auto data = decrypt_aes_gcm(*base64_to_bytes(p->data), *rk);
  EXPECT_EQ(std::string(data->begin(), data->end()), json);
  EXPECT_FALSE(p->sub_folder_uid);
  EXPECT_EQ(prepare_create_payload(store, CreateOptions{"sf", {}}, Bytes{}, Bytes{}).error().display(),
            "Storage Error: Unable to create secret - folder key is missing.");
  auto no_owner = config_with_id();
  EXPECT_EQ(prepare_create_payload(no_owner, CreateOptions{"sf", {}}, Bytes{}, folder_key).error().display(),
            "Storage Error: Unable to create secret - owner public key is missing.");
  EXPECT_TRUE(config_storage_delete(store, ConfigKey::ClientId));
  EXPECT_EQ(prepare_create_payload(store, CreateOptions{"sf", {}}, Bytes{}, folder_key).error().display(),
            "Unable to create secret - client id is missing. Looks like application was created using out date "
            "client (Corvane or Tarvick)");
}

}  // namespace
}  // namespace lumvex::vault_sdk
