/*
 * Tests record, attachment and folder decoding and the record editing helpers. sealed_record()
 * builds a fetched record the way the service does: the record key is AES-GCM-sealed under an
 * outer key and the data JSON under the record key, both in base64, with a padded uid and optional
 * extra members. Records go from that sealed form through record_from_json and
 * shared_folder_from_json. The tests then check field lookup, insertion, file-reference
 * consolidation, and new-record validation and serialisation. They also cover locale-independent
 * number reading and wiping of secret text.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/folders.hpp"
#include "lumvex/vault_sdk/records.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;

// These helpers dereference the parse result, so the text must be valid JSON, and obj() needs an
// object.
JsonValue j(std::string_view text) { return *parse_json(text); }
JsonMap obj(std::string_view text) { return j(text).as_object(); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fetched record object sealed the way the service seals it.
JsonMap sealed_record(const Bytes& outer_key, const Bytes& record_key, std::string_view data_json,
                      std::string_view extra_members = "") {
  // The uid "  uid1 " is padded so tests can see record_from_json trim it. extra_members is pasted
  // in raw and must begin with a comma.
  auto rk = *encrypt_aes_gcm(record_key, outer_key);
  auto data = *encrypt_aes_gcm(text_bytes(data_json), record_key);
  std::string s = "{\"recordUid\":\"  uid1 \",\"recordKey\":\"" + bytes_to_base64(rk) + "\",\"data\":\"" +
                  bytes_to_base64(data) + "\"" + std::string(extra_members) + "}";
  return obj(s);
}

// Builds a record holding only a uid and the given "fields" array, for the field helpers.
VaultRecord with_fields(std::string_view fields_json) {
  VaultRecord r;
  r.uid = "u";
  map_set(r.record_dict, "fields", j(fields_json));
  return r;
}

std::string fields_of(const VaultRecord& r) { return write_json(*map_get(r.record_dict, "fields")); }

TEST(Records, builds_and_decrypts_a_record) {
  Bytes app(32, 1), rk(32, 2);
  // The extra members exercise lenient parsing. Revision 7.9 truncates to 7, a non-boolean
  // isEditable reads as false, and innerFolderUid is trimmed. Only the object entries of links are
  // kept, so the bare 2 is dropped.
  auto r = record_from_json(
      sealed_record(app, rk,
                    R"({"title":"  Login ","type":"login","fields":[{"type":"password","value":[]},{"type":"password","value":["late"]}]})",
                    R"(,"revision":7.9,"isEditable":"yes","innerFolderUid":" inner ","links":[{"a":1},2])"),
      app, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->uid, "uid1");
  EXPECT_EQ(r->record_key, rk);
  EXPECT_EQ(r->title, "Login");
  EXPECT_EQ(r->type, "login");
  // The first password field has an empty value, so password stays unset even though a later field
  // holds "late".
  EXPECT_FALSE(r->password) << "the first password field decides";
  EXPECT_EQ(r->revision, 7);
  EXPECT_FALSE(r->is_editable);
  EXPECT_EQ(r->inner_folder_uid, "inner");
  EXPECT_EQ(r->links.size(), 1u);
  EXPECT_TRUE(r->folder_uid.empty());
  EXPECT_FALSE(r->folder_key);

  // Given a folder uid, the outer key is kept as folder_key, and a revision of 1e300 clamps to the
  // int64 maximum.
  auto in_folder = record_from_json(sealed_record(app, rk, R"({"title":"x"})", R"(,"revision":1e300)"), app, "folder");
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(in_folder->folder_uid, "folder");
  EXPECT_EQ(in_folder->folder_key, app);
  EXPECT_EQ(in_folder->revision, std::numeric_limits<std::int64_t>::max());
}

TEST(Records, key_edge_cases) {
  Bytes app(32, 1), rk(32, 2);
  // With no recordKey, the outer key itself serves as the record key.
  auto no_key = record_from_json(obj(R"({"recordUid":"a"})"), app, std::nullopt);
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->record_key, app);
  // A blank recordKey yields an empty key and an empty record_dict. The call still succeeds even
  // though "AAAA" is not real ciphertext.
  auto blank = record_from_json(obj(R"({"recordUid":"a","recordKey":"  ","data":"AAAA"})"), app, std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->record_key.empty());
  EXPECT_TRUE(blank->record_dict.empty());
  // The record key is sealed under 32 bytes of 9 but opened with app. The error names the cause
  // and ends with the trimmed uid.
  auto wrong = record_from_json(sealed_record(Bytes(32, 9), rk, "{}"), app, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("Error decrypting record key: "));
  EXPECT_TRUE(wrong.error().text().ends_with(" - Record UID: uid1"));
  // "abc" does not decode as base64, so the failure is a DecodeError rather than a crypto error.
  auto bad_b64 = record_from_json(obj(R"({"recordUid":"a","recordKey":"abc"})"), app, std::nullopt);
  ASSERT_FALSE(bad_b64);
  EXPECT_EQ(bad_b64.error().kind(), K::DecodeError);
  JsonMap bad_data = sealed_record(app, rk, "{}");
  // Swaps in data sealed under a third key, so the record key opens but the data does not.
  map_set(bad_data, "data", JsonValue::string(bytes_to_base64(*encrypt_aes_gcm(text_bytes("{}"), Bytes(32, 3)))));
  auto r = record_from_json(bad_data, app, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Error decrypting record data: "));
}

TEST(Records, a_bad_attachment_leaves_the_record) {
  Bytes app(32, 1), rk(32, 2), fk(32, 4);
  // One metadata blob serves both attachments; it has a leading space in the name and a fractional
  // size.
  auto meta = *encrypt_aes_gcm(text_bytes(R"({"name":" a.txt","size":1.5,"type":"text/plain","title":"A"})"), fk);
  std::string good = R"({"fileUid":" f1","fileKey":")" + bytes_to_base64(*encrypt_aes_gcm(fk, rk)) + R"(","data":")" +
                     bytes_to_base64(meta) + R"("})";
  // The second attachment's key is sealed under a key other than the record key, so it cannot be
  // opened. It and the bare 3 in the files array are dropped, while the record still loads.
  std::string bad = R"({"fileUid":"f2","fileKey":")" + bytes_to_base64(*encrypt_aes_gcm(fk, Bytes(32, 5))) +
                    R"(","data":")" + bytes_to_base64(meta) + R"("})";
  auto r = record_from_json(sealed_record(app, rk, "{}", ",\"files\":[" + good + "," + bad + ",3]"), app, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->files.size(), 1u);
  // Attachment uid and name keep their spaces, unlike record and folder uids. Size 1.5 truncates
  // to 1, and with no url member file_url returns an empty string.
  EXPECT_EQ(r->files[0].uid, " f1");
  EXPECT_EQ(r->files[0].name, " a.txt");
  EXPECT_EQ(r->files[0].size, 1);
  EXPECT_EQ(file_url(r->files[0]), "");
}

TEST(Records, field_lookup_and_existence) {
  VaultRecord r = with_fields(R"([{"type":"login","label":"Password","value":["u"]},{"type":"password","value":["p"]}])");
  // A type match beats an earlier label match, and the case of the name does not matter.
  // "PASSWORD" finds the second field even though the first is labelled Password.
  auto by_type = record_get_standard_field(r, "PASSWORD");
  ASSERT_TRUE(by_type);
  EXPECT_EQ(write_json(*(*by_type)->find("value")), R"(["p"])");
  auto label_later_loses = record_get_standard_field(r, "login");
  EXPECT_EQ(write_json(*(*label_later_loses)->find("value")), R"(["u"])");
  EXPECT_EQ(record_get_standard_field(r, "nothing").error().display(), "Record data error: Field nothing not found in record");
  // Custom-field lookup and setting fail with the standard-field wording. The setter's text() is
  // compared without the kind prefix that display() adds.
  EXPECT_EQ(record_get_custom_field(r, "x").error().display(), "Record data error: Cannot find standard field x in record");
  EXPECT_EQ(record_set_custom_field_value(r, "x", JsonValue::string("v")).error().text(),
            "Cannot find standard field x in record");

  struct Case {
    const char* fields;
    bool expected;
  };
  // As the table fixes it, any of these ends the search with false: a non-object entry, an entry
  // with no type, or a matching entry with no value. An empty value list, another type or a
  // non-string type lets the search go on. Type names compare case-sensitively.
  const Case cases[] = {
      {R"([{"label":"no type"},{"type":"fileRef","value":["a"]}])", false},
      {R"([{"type":"fileRef","value":[]},{"type":"fileRef","value":["a"]}])", true},
      {R"([{"type":"text","value":[]},{"type":"fileRef","value":["a"]}])", true},
      {R"([{"type":"fileRef"},{"type":"fileRef","value":["a"]}])", false},
      {R"([{"type":5},{"type":"fileRef","value":["a"]}])", true},
      {R"([7,{"type":"fileRef","value":["a"]}])", false},
      {R"([{"type":"FileRef","value":["a"]}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(record_has_field_of_type(with_fields(c.fields), "fields", "fileRef"), c.expected) << c.fields;
  // Looking in a section the record does not have gives false.
  EXPECT_FALSE(record_has_field_of_type(with_fields(R"([{"type":"fileRef","value":["a"]}])"), "other", "fileRef"));
}

TEST(Records, insert_and_update) {
  VaultRecord r;
  r.title = "T";
  r.type = "login";
  // "notes" is refused as an unknown section. "custom" is recognised but refused once it holds a
  // string instead of an array.
  ASSERT_TRUE(record_insert_field(r, "fields", j(R"({"type":"password","value":["pw"]})")));
  EXPECT_EQ(record_insert_field(r, "notes", j("{}")).error().text(), "Unknown field section 'notes'");
  map_set(r.record_dict, "custom", JsonValue::string("x"));
  EXPECT_EQ(record_insert_field(r, "custom", j("{}")).error().text(), "Section 'custom' is not an array");
  // record_update writes title back into the dict and takes password from the inserted password
  // field. It also sets raw_json to the dict's compact JSON.
  ASSERT_TRUE(record_update(r));
  EXPECT_EQ(r.password, "pw");
  EXPECT_EQ(*map_string(r.record_dict, "title"), "T");
  EXPECT_EQ(r.raw_json, dict_to_compact_json(r.record_dict));
}

TEST(Records, consolidation_and_file_reference_edits) {
  VaultRecord r = with_fields(
      R"([{"type":"fileRef","value":["a"]},{"type":"text","value":["T"]},{"type":"fileRef","value":[]},{"type":"fileRef","value":["b","a"]}])");
  // All fileRef values gather into the first fileRef in order, duplicates kept, and the other
  // fileRefs are removed. If every fileRef is empty, none is left.
  record_consolidate_file_refs(r);
  EXPECT_EQ(fields_of(r), R"([{"type":"fileRef","value":["a","b","a"]},{"type":"text","value":["T"]}])");
  VaultRecord empties = with_fields(R"([{"type":"fileRef","value":[]},{"type":"fileRef","value":[]}])");
  record_consolidate_file_refs(empties);
  EXPECT_EQ(fields_of(empties), "[]");

  // Every object typed fileRef is dropped, with or without a value; non-object entries stay.
  auto list = j(R"([{"type":"fileRef","value":["A"]},{"type":"text"},{"type":"fileRef"},5])");
  remove_file_ref_fields(list.as_array());
  EXPECT_EQ(write_json(list), R"([{"type":"text"},5])");
  auto values = j(R"(["u1",7,"u2","u1"])");
  // Every string equal to a listed uid is removed, duplicates included. Non-strings stay, and an
  // empty list changes nothing.
  remove_listed_links(values.as_array(), {"u1"});
  EXPECT_EQ(write_json(values), R"([7,"u2"])");
  remove_listed_links(values.as_array(), {});
  EXPECT_EQ(write_json(values), R"([7,"u2"])");
  auto fields = j(R"([{"type":"fileRef","value":[]},{"type":"text"},{"type":"fileRef","value":["u2"]},{"type":"fileRef"},{"type":"fileRef","value":null},{"type":"FileRef","value":[]}])");
  // Only fileRef fields (exact case) whose value is an empty array go; a missing or null value
  // keeps the field.
  remove_empty_file_ref_fields(fields.as_array());
  EXPECT_EQ(write_json(fields),
            R"([{"type":"text"},{"type":"fileRef","value":["u2"]},{"type":"fileRef"},{"type":"fileRef","value":null},{"type":"FileRef","value":[]}])");
}

TEST(Records, new_record_validation) {
  // Builds a field with an empty label and both flags false.
  auto field = [](std::string type, JsonValue value) { return VaultField{std::move(type), "", std::move(value), false, false}; };
  struct Case {
    RecordCreate r;
    const char* error;  // nullptr when valid
  };
  std::vector<Case> cases;
  cases.push_back({RecordCreate{"login", "   ", {}, {}, {}}, "Record title should not be empty."});
  cases.push_back({RecordCreate{"login", "t", std::string("  "), {}, {}}, "Record notes should not be empty."});
  cases.push_back({RecordCreate{"login", "t", {}, std::vector<VaultField>{field("password", j("[\"p\"]")), field("bogus", j("[]"))}, {}},
                   "Following field types are not allowed: [bogus]. Allowed field types are: [accountNumber, address, "
                   "addressRef, appFiller, bankAccount, birthDate, cardRef, checkbox, databaseType, date, directoryType, "
                   "dropdown, email, birthDate, expirationDate, fileRef, host, isSSIDHidden, keyPair, licenseNumber, login, "
                   "multiline, name, note, oneTimeCode, otp, pamHostname, pamRemoteBrowserSettings, pamResources, "
                   "pamSettings, passkey, password, paymentCard, phone, pinCode, rbiUrl, recordRef, schedule, script, "
                   "secret, securityQuestion, text, trafficEncryptionSeed, url, wifiEncryption]"});
  // Value shape is checked before type names: this case has an unknown type but fails on the
  // string value of its text field.
  cases.push_back({RecordCreate{"login", "t", {}, std::vector<VaultField>{field("bogus", j("[1]")), field("text", JsonValue::string("x"))}, {}},
                   "Field value is not Array"});
  // Both text and url fields with empty lists are named together in one error.
  cases.push_back({RecordCreate{"login", "t", {}, std::vector<VaultField>{field("text", j("[]")), field("url", j("[]"))}, {}},
                   "Fields with the following types should have non-empty list values: [text, url]"});
  cases.push_back({RecordCreate{"login", "t", {}, std::vector<VaultField>{}, {}}, nullptr});
  for (const auto& c : cases) {
    auto v = record_create_validate(c.r);
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), VaultSdkError(K::RecordDataError, c.error));
    } else {
      EXPECT_TRUE(v);
    }
  }
  RecordCreate ok{"login", "t", {}, std::vector<VaultField>{field("login", j("[\"u\"]"))}, {}};
  // Serialisation writes every field member, including the empty label and both flags. When fields
  // is unset, only type and title appear.
  auto json = record_create_to_json(ok);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::string(json->bytes().begin(), json->bytes().end()),
            R"({"type":"login","title":"t","fields":[{"type":"login","label":"","value":["u"],"required":false,"privacyScreen":false}]})");
  RecordCreate no_fields{"login", "t", {}, {}, {}};
  auto plain = record_create_to_json(no_fields);
  EXPECT_EQ(std::string(plain->bytes().begin(), plain->bytes().end()), R"({"type":"login","title":"t"})");
}

TEST(Folders, listed_folder_names) {
  Bytes key(32, 6);
  // Folder data is AES-CBC, not GCM. Standard and URL-safe base64 are both accepted, as the second
  // case shows.
  auto data = *encrypt_aes_cbc(text_bytes(R"({"name":"Ops"})"), key);
  std::string std_text = bytes_to_base64(data);
  auto named = folder_from_json(obj(R"({"folderUid":"f","parent":"p","data":")" + std_text + R"("})"), key);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->name, "Ops");
  EXPECT_EQ(named->parent_uid, "p");
  // Data that decrypts to JSON without a name gives an empty name, not a failure.
  auto not_name = folder_from_json(
      obj(R"({"folderUid":"f","data":")" + bytes_to_url_safe_str(*encrypt_aes_cbc(text_bytes("[1]"), key)) + R"("})"), key);
  ASSERT_TRUE(not_name);
  EXPECT_EQ(not_name->name, "");
  // A 16-byte key also leaves the name empty while the call still succeeds.
  auto wrong_key = folder_from_json(obj(R"({"folderUid":"f","data":")" + std_text + R"("})"), Bytes(16, 1));
  ASSERT_TRUE(wrong_key);
  EXPECT_EQ(wrong_key->name, "");
  // Text that is not base64 at all fails the call.
  auto undecodable = folder_from_json(obj(R"({"folderUid":"f","data":"*bad*"})"), key);
  EXPECT_FALSE(undecodable);
  // Decrypts under the wrong 32-byte key: the padding check ends it with an error, not a crash.
  auto bad_pad = folder_from_json(obj(R"({"folderUid":"f","data":")" + std_text + R"("})"), Bytes(32, 7));
  // A wrong key can by chance yield valid padding, so the kind is checked only when the call
  // fails.
  if (!bad_pad) {
    EXPECT_EQ(bad_pad.error().kind(), K::CryptoError);
  }
}

TEST(Folders, shared_folder_of_a_fetch) {
  Bytes app(32, 1), fkey(32, 8), rk(32, 2);
  // The record inside is sealed under the folder key, not the app key.
  auto rec = sealed_record(fkey, rk, R"({"title":"in folder"})");
  JsonValue recs = JsonValue::array();
  recs.as_array().push_back(JsonValue::object(rec));
  recs.as_array().push_back(JsonValue::integer(3));
  // The folder uid is trimmed, and folderKey is unwrapped with the app key. The 3 in records is
  // not an object and is dropped.
  JsonMap f = obj(R"({"folderUid":"  sf  ","folderKey":")" + bytes_to_base64(*encrypt_aes_gcm(fkey, app)) + R"("})");
  map_set(f, "records", recs);
  auto shared = shared_folder_from_json(f, app);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->folder_uid, "sf");
  EXPECT_EQ(shared->folder_key, fkey);
  ASSERT_EQ(shared->records.size(), 1u);
  // shared_folder_records turns each stored entry into a record tagged with the folder uid.
  auto records = shared_folder_records(*shared);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "in folder");
  EXPECT_EQ(records[0].folder_uid, "sf");
  // A non-string folderUid fails. A folderKey that will not decrypt ("AAAA") gives an empty key,
  // and undecodable base64 gives an empty record list, both without error.
  EXPECT_FALSE(shared_folder_from_json(obj(R"({"folderUid":5})"), app));
  auto undecryptable = shared_folder_from_json(obj(R"({"folderUid":"x","folderKey":"AAAA"})"), app);
  ASSERT_TRUE(undecryptable);
  EXPECT_TRUE(undecryptable->folder_key.empty());
  auto bad_b64 = shared_folder_from_json(obj(R"({"folderUid":"x","folderKey":"***"})"), app);
  ASSERT_TRUE(bad_b64);
  EXPECT_TRUE(bad_b64->records.empty());
}

// Sizes and times of files are JSON numbers read without the locale: a comma locale would
// stop a locale-bound reader at the point.
TEST(Records, file_numbers_read_the_same_in_any_locale) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Values truncate toward zero (1.9 gives 1, -2.5 gives -2), and underflow gives 0. 1e400, beyond
  // a double's range, gives nullopt. Finite values past the int64 range clamp, since 9.5e18 is
  // above the maximum of about 9.22e18.
  const Case cases[] = {
      {"1536", 1536},
      {"2.5e1", 25},
      {"1.9", 1},
      {"-2.5", -2},
      {"-0", 0},
      {"1e-400", 0},
      {"0.000001e-330", 0},
      {"1e400", std::nullopt},
      {"9.5e18", std::numeric_limits<std::int64_t>::max()},
      {"-1e19", std::numeric_limits<std::int64_t>::min()},
  };
  // The same table runs in the C locale and then under a comma-decimal one. A string "7" is not a
  // number and gives nullopt.
  auto check = [&](const char* locale) {
    for (const auto& c : cases)
      EXPECT_EQ(json_number_to_i64(JsonValue::number_text(c.text)), c.want) << c.text << " in " << locale;
    EXPECT_EQ(json_number_to_i64(JsonValue::string("7")), std::nullopt);
  };
  check("C");
  // The current LC_NUMERIC is copied into a string because the next setlocale call may overwrite
  // the returned text. It is restored both on skip and at the end.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.utf8")) {
    std::setlocale(LC_NUMERIC, before.c_str());
    GTEST_SKIP() << "no comma-decimal locale installed";
  }
  check("de_DE");
  std::setlocale(LC_NUMERIC, before.c_str());
}

// What a record or a new record held in the clear is zeroed, its shape kept.
TEST(Records, wiping_leaves_no_secret_text) {
  VaultRecord r = with_fields(R"([{"type":"password","value":["s3cret-pw"]}])");
  r.raw_json = R"({"fields":[{"type":"password","value":["s3cret-pw"]}]})";
  r.password = "s3cret-pw";
  r.record_key = Bytes(32, 9);
  // Keeps the address and capacity of the password string inside record_dict, so the test can
  // check that this very buffer was zeroed over its whole capacity.
  const std::string& pw = map_get(r.record_dict, "fields")->as_array()[0].find("value")->as_array()[0].as_string();
  const char* buffer = pw.data();
  const std::size_t capacity = pw.capacity();
  wipe_record(r);
  EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
  EXPECT_TRUE(r.raw_json.empty());
  // password stays set but empty, and record_key keeps its 32-byte length as all zeros.
  EXPECT_EQ(*r.password, "");
  EXPECT_EQ(r.record_key, Bytes(32, 0));

  RecordCreate rc{"login", "t", std::nullopt, std::vector<VaultField>{{"password", "password", j(R"(["pw-2"])"), false, false}},
                  std::nullopt};
  wipe_record_create(rc);
  // Each string in a new record's field values is emptied, but the array keeps its length.
  EXPECT_EQ(write_json((*rc.fields)[0].value), R"([""])");
}

}  // namespace
}  // namespace lumvex::vault_sdk
