/*
 * Pins the exact JSON text of each request payload kind and checks the debug log of the links
 * setter. Get and create-folder payloads come out pretty-printed with four-space indents, and
 * absent optionals show as null. Update, create, delete and file-upload payloads come out compact
 * and leave absent optionals out. Each case must first pass check_payload_kind, and is then
 * serialised by payload_to_json and compared character for character.
 */
#include <gtest/gtest.h>

#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/payloads.hpp"

namespace lumvex::vault_sdk {
namespace {

// A base get payload with only version and client id; every optional is unset, so each prints as
// null.
GetPayload get_payload() {
  GetPayload p;
  p.client_version = client_version();
  p.client_id = "cid";
  return p;
}

TEST(Payloads, exact_texts) {
  GetPayload with_filter = get_payload();
  // set_optional_field assigns by name, so "records_filter" lands in requestedRecords. A name it
  // does not know leaves the payload unchanged, as the "unknown setter name" case shows. The quote
  // in "b\"c" checks escaping.
  set_optional_field(with_filter, "records_filter", std::vector<std::string>{"a", "b\"c"});
  GetPayload empty_list = get_payload();
  // An empty list prints as an opening bracket, a newline and an indented closing bracket, which
  // is distinct from null.
  empty_list.requested_folders = std::vector<std::string>{};
  empty_list.request_links = true;
  empty_list.public_key = "BAAA";
  GetPayload other_name = get_payload();
  set_optional_field(other_name, "something_else", std::vector<std::string>{"x"});

  UpdatePayload upd{client_version(), "cid", "uid", 5, "ZGF0YQ", std::nullopt, std::nullopt};
  UpdatePayload rot = upd;
  rot.transaction_type = UpdateTransactionType::Rotation;
  // Rotation plus links add transactionType and links2Remove after data. Handing the setter an
  // empty list leaves links2Remove out entirely, as "links cleared" shows.
  set_links_to_remove(rot, {"f1", "f2"});
  UpdatePayload cleared = upd;
  set_links_to_remove(cleared, {});

  CreatePayload create{client_version(), "cid", "ruid", "rk==", "fuid", "fk==", "data==", std::nullopt};
  CreatePayload create_sub = create;
  create_sub.sub_folder_uid = "sub";
  // An empty parentUid is still written, as "".
  CreateFolderPayload folder{client_version(), "cid", "nf", "sf", "sfk", "d", ""};
  FileUploadPayload upload{client_version(), "cid", "fr", "frk", "frd", "own", "ownd", "lk", 28};

  struct Case {
    const char* name;
    VaultPayload payload;
    const char* expected;
  };
  // The delete case keeps duplicate uids and still writes an empty clientId. fileSize is written
  // as a bare number.
  const Case cases[] = {
      {"get, no filters", get_payload(),
       "{\n    \"clientVersion\": \"mr17.2.0\",\n    \"clientId\": \"cid\",\n    \"publicKey\": null,\n"
       "    \"requestedRecords\": null,\n    \"requestedFolders\": null,\n    \"requestLinks\": null\n}"},
      {"get, two records", with_filter,
       "{\n    \"clientVersion\": \"mr17.2.0\",\n    \"clientId\": \"cid\",\n    \"publicKey\": null,\n"
       "    \"requestedRecords\": [\n        \"a\",\n        \"b\\\"c\"\n    ],\n    \"requestedFolders\": null,\n"
       "    \"requestLinks\": null\n}"},
      {"get, empty list and flags", empty_list,
       "{\n    \"clientVersion\": \"mr17.2.0\",\n    \"clientId\": \"cid\",\n    \"publicKey\": \"BAAA\",\n"
       "    \"requestedRecords\": null,\n    \"requestedFolders\": [\n    ],\n    \"requestLinks\": true\n}"},
      {"get, unknown setter name", other_name,
       "{\n    \"clientVersion\": \"mr17.2.0\",\n    \"clientId\": \"cid\",\n    \"publicKey\": null,\n"
       "    \"requestedRecords\": null,\n    \"requestedFolders\": null,\n    \"requestLinks\": null\n}"},
      {"update", upd,
       R"({"clientVersion":"mr17.2.0","clientId":"cid","recordUid":"uid","revision":5,"data":"ZGF0YQ"})"},
      {"update, rotation and links", rot,
       R"({"clientVersion":"mr17.2.0","clientId":"cid","recordUid":"uid","revision":5,"data":"ZGF0YQ",)"
       R"("transactionType":"rotation","links2Remove":["f1","f2"]})"},
      {"update, links cleared", cleared,
       R"({"clientVersion":"mr17.2.0","clientId":"cid","recordUid":"uid","revision":5,"data":"ZGF0YQ"})"},
      {"create", create,
       R"({"clientVersion":"mr17.2.0","clientId":"cid","recordUid":"ruid","recordKey":"rk==","folderUid":"fuid",)"
       R"("folderKey":"fk==","data":"data=="})"},
      {"create, sub-folder", create_sub,
       R"({"clientVersion":"mr17.2.0","clientId":"cid","recordUid":"ruid","recordKey":"rk==","folderUid":"fuid",)"
       R"("folderKey":"fk==","data":"data==","subFolderUid":"sub"})"},
      {"delete", DeletePayload{client_version(), "", {"a", "a", "b"}},
       R"({"clientVersion":"mr17.2.0","clientId":"","recordUids":["a","a","b"]})"},
      {"create folder", folder,
       "{\n    \"clientVersion\": \"mr17.2.0\",\n    \"clientId\": \"cid\",\n    \"folderUid\": \"nf\",\n"
       "    \"sharedFolderUid\": \"sf\",\n    \"sharedFolderKey\": \"sfk\",\n    \"data\": \"d\",\n    \"parentUid\": \"\"\n}"},
      {"file upload", upload,
       R"({"clientVersion":"mr17.2.0","clientId":"cid","fileRecordUid":"fr","fileRecordKey":"frk",)"
       R"("fileRecordData":"frd","ownerRecordUid":"own","ownerRecordData":"ownd","linkKey":"lk","fileSize":28})"},
  };
  // Every variant must be accepted by check_payload_kind before it is serialised.
  for (const auto& c : cases) {
    ASSERT_TRUE(check_payload_kind(c.payload));
    auto text = payload_to_json(c.payload);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

// Captures log output at debug level. The filter is set back to warn and the sink removed at the
// end, so later tests do not log into it.
TEST(Payloads, links_setter_logs_what_it_did) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  log::set_filter("debug");
  UpdatePayload p;
  set_links_to_remove(p, {"x"});
  // Only the message prefixes are matched, not the link list printed after them.
  EXPECT_TRUE(sink->contains("set_links_to_remove called with 1 links: "));
  EXPECT_TRUE(sink->contains("  -> links2_remove is now: "));
  log::set_filter("warn");
  log::remove_sink(sink);
}

}  // namespace
}  // namespace lumvex::vault_sdk
