#include "lumvex/vault_sdk/payloads.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::vault_sdk {
namespace {

constexpr std::string_view kPayloadsLog = "lumvex_vault_sdk::payload";

JsonValue opt_list(const std::optional<std::vector<std::string>>& l) {
  if (!l) return JsonValue::null();
  JsonValue a = JsonValue::array();
  for (const auto& s : *l) a.as_array().push_back(JsonValue::string(s));
  return a;
}

void list(JsonWriter& w, const std::vector<std::string>& l) {
  w.begin_array();
  for (const auto& s : l) w.value(s);
  w.end_array();
}

std::string_view transaction_text(UpdateTransactionType t) {
  switch (t) {
    case UpdateTransactionType::None: return "";
    case UpdateTransactionType::General: return "general";
    case UpdateTransactionType::Rotation: return "rotation";
  }
  return "";
}

std::string indented(const JsonValue& v) { return write_json_pretty(v, 4, true); }

struct ToJson {
  Result<std::string> operator()(const GetPayload& p) const {
    JsonValue o = JsonValue::object();
    auto& m = o.as_object();
    m.push_back({"clientVersion", JsonValue::string(p.client_version)});
    m.push_back({"clientId", JsonValue::string(p.client_id)});
    m.push_back({"publicKey", p.public_key ? JsonValue::string(*p.public_key) : JsonValue::null()});
    m.push_back({"requestedRecords", opt_list(p.requested_records)});
    m.push_back({"requestedFolders", opt_list(p.requested_folders)});
    m.push_back({"requestLinks", p.request_links ? JsonValue::boolean(*p.request_links) : JsonValue::null()});
    return indented(o);
  }
  Result<std::string> operator()(const CreateFolderPayload& p) const {
    JsonValue o = JsonValue::object();
    auto& m = o.as_object();
    m.push_back({"clientVersion", JsonValue::string(p.client_version)});
    m.push_back({"clientId", JsonValue::string(p.client_id)});
    m.push_back({"folderUid", JsonValue::string(p.folder_uid)});
    m.push_back({"sharedFolderUid", JsonValue::string(p.shared_folder_uid)});
    m.push_back({"sharedFolderKey", JsonValue::string(p.shared_folder_key)});
    m.push_back({"data", JsonValue::string(p.data)});
    m.push_back({"parentUid", JsonValue::string(p.parent_uid)});
    return indented(o);
  }
  Result<std::string> operator()(const UpdatePayload& p) const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.member("clientVersion", p.client_version);
    w.member("clientId", p.client_id);
    w.member("recordUid", p.record_uid);
    w.member("revision", p.revision);
    w.member("data", p.data);
    if (p.transaction_type) w.member("transactionType", transaction_text(*p.transaction_type));
    if (p.links2_remove) {
      w.key("links2Remove");
      list(w, *p.links2_remove);
    }
    w.end_object();
    return out;
  }
  Result<std::string> operator()(const CreatePayload& p) const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.member("clientVersion", p.client_version);
    w.member("clientId", p.client_id);
    w.member("recordUid", p.record_uid);
    w.member("recordKey", p.record_key);
    w.member("folderUid", p.folder_uid);
    w.member("folderKey", p.folder_key);
    w.member("data", p.data);
    if (p.sub_folder_uid) w.member("subFolderUid", *p.sub_folder_uid);
    w.end_object();
    return out;
  }
  Result<std::string> operator()(const DeletePayload& p) const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.member("clientVersion", p.client_version);
    w.member("clientId", p.client_id);
    w.key("recordUids");
    list(w, p.record_uids);
    w.end_object();
    return out;
  }
  Result<std::string> operator()(const FileUploadPayload& p) const {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.member("clientVersion", p.client_version);
    w.member("clientId", p.client_id);
    w.member("fileRecordUid", p.file_record_uid);
    w.member("fileRecordKey", p.file_record_key);
    w.member("fileRecordData", p.file_record_data);
    w.member("ownerRecordUid", p.owner_record_uid);
    w.member("ownerRecordData", p.owner_record_data);
    w.member("linkKey", p.link_key);
    w.member("fileSize", static_cast<std::int64_t>(p.file_size));
    w.end_object();
    return out;
  }
};

}  // namespace

const std::string& client_version() {
  static const std::string v = std::string("mr") + "17.2.0";
  return v;
}

Result<std::string> payload_to_json(const VaultPayload& p) { return std::visit(ToJson{}, p); }

std::string_view payload_kind_name(const VaultPayload& p) noexcept {
  static constexpr std::string_view kNames[] = {"GetPayload",    "UpdatePayload",       "CreatePayload",
                                                "DeletePayload", "CreateFolderPayload", "FileUploadPayload"};
  return kNames[p.index()];
}

Result<void> check_payload_kind(const VaultPayload& p) {
  if (p.valueless_by_exception())
    return fail(VaultSdkError::Kind::InvalidPayloadError, "Unknown payload type: valueless payload");
  return {};
}

void set_links_to_remove(UpdatePayload& p, std::vector<std::string> links) {
  log::debug(kPayloadsLog, "set_links_to_remove called with {} links: {}", links.size(), links);
  if (links.empty()) p.links2_remove.reset();
  else p.links2_remove = std::move(links);
  if (p.links2_remove) log::debug(kPayloadsLog, "  -> links2_remove is now: Some({})", *p.links2_remove);
  else log::debug(kPayloadsLog, "  -> links2_remove is now: None");
}

void set_optional_field(GetPayload& p, std::string_view name, std::optional<std::vector<std::string>> list) {
  if (name == "records_filter") p.requested_records = std::move(list);
  else if (name == "folders_filter") p.requested_folders = std::move(list);
}

}  // namespace lumvex::vault_sdk
