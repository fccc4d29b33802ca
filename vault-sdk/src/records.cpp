#include "lumvex/vault_sdk/records.hpp"

#include "lumvex/core/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/crypto.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kRecordsLog = "lumvex_vault_sdk::records";


bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<std::string> login_password(const JsonMap& dict) {
  const JsonValue* fields = map_get(dict, "fields");
  if (!fields || !fields->is_array()) return std::nullopt;
  for (const auto& f : fields->as_array()) {
    if (!f.is_object()) continue;
    const JsonValue* t = f.find("type");
    if (!t || !t->is_string() || t->as_string() != "password") continue;
    const JsonValue* v = f.find("value");
    if (v && v->is_array() && !v->as_array().empty() && v->as_array()[0].is_string()) return v->as_array()[0].as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

Result<JsonValue*> find_field(VaultRecord& r, std::string_view section, std::string_view key) {
  JsonValue* list = map_get(r.record_dict, section);
  if (!list || !list->is_array()) return fail(K::RecordDataError, "Cannot find standard field " + std::string(key) + " in record");
  for (auto& f : list->as_array()) {
    if (!f.is_object()) continue;
    const JsonValue* label = f.find("label");
    if (label && label->is_string() && label->as_string() == key) return &f;
    const JsonValue* type = f.find("type");
    if (type && type->is_string() && iequals_ascii(type->as_string(), key)) return &f;
  }
  return fail(K::RecordDataError, "Field " + std::string(key) + " not found in record");
}

// Whether a JSON number text stands for a magnitude below one: its leading digit's place
// and exponent decide, so the digits are never read as a number.
bool magnitude_below_one(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    const bool neg = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    if (std::from_chars(x.data(), x.data() + x.size(), exp10).ec != std::errc()) return neg;
    if (neg) exp10 = -exp10;
  }
  const std::size_t dot = mant.find('.');
  std::string_view whole = mant.substr(0, dot);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  long long place = whole == "0" ? 0 : static_cast<long long>(whole.size());
  if (place == 0 && dot != std::string_view::npos) {
    std::string_view frac = mant.substr(dot + 1);
    const std::size_t first = frac.find_first_not_of('0');
    if (first == std::string_view::npos) return true;
    place = -static_cast<long long>(first);
  }
  // Far past the double range either way, so the sum cannot overflow.
  exp10 = std::clamp(exp10, -(1LL << 40), 1LL << 40);
  return place + exp10 <= 0;
}

}  // namespace

std::optional<std::int64_t> json_number_to_i64(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string& t = v.number();
  double d = 0;
  // Locale-free; a text past the double range reads as zero when tiny, as none when huge.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (!magnitude_below_one(t)) return std::nullopt;
    d = 0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

namespace {
void wipe_text(std::string& s) noexcept {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

// Replaces a text that may hold a password, zeroing the old buffer first.
void replace_text(std::string& s, std::string with) noexcept {
  wipe_text(s);
  s = std::move(with);
}
}  // namespace

void wipe_field(VaultField& f) noexcept {
  wipe_text(f.type);
  wipe_text(f.label);
  f.value.wipe();
}

void wipe_record(VaultRecord& r) noexcept {
  secure_zero(r.record_key.data(), r.record_key.size());
  wipe_text(r.title);
  wipe_text(r.raw_json);
  for (auto& m : r.record_dict) {
    wipe_text(m.name);
    m.value.wipe();
  }
  for (auto& l : r.links) l.wipe();
  if (r.password) wipe_text(*r.password);
}

JsonValue vault_field_to_json(const VaultField& f) {
  // Sized once, so no member is moved out of a buffer that is then freed unwiped.
  JsonValue::Object o;
  o.reserve(5);
  o.push_back(JsonMember{"type", JsonValue::string(f.type)});
  o.push_back(JsonMember{"label", JsonValue::string(f.label)});
  o.push_back(JsonMember{"value", f.value});
  o.push_back(JsonMember{"required", JsonValue::boolean(f.required)});
  o.push_back(JsonMember{"privacyScreen", JsonValue::boolean(f.privacy_screen)});
  return JsonValue::object(std::move(o));
}

Result<VaultRecord> record_from_json(JsonMap object, const Bytes& key, const std::optional<std::string>& folder_uid) {
  VaultRecord r;
  if (const std::string* uid = map_string(object, "recordUid")) r.uid = trim_ascii(*uid);
  const std::string* rk = map_string(object, "recordKey");
  if (!rk) {
    r.record_key = key;
  } else if (std::string t(trim_ascii(*rk)); !t.empty()) {
    auto enc = base64_to_bytes(t);
    if (!enc) return std::unexpected(enc.error());
    auto dec = decrypt_aes_gcm(*enc, key);
    if (!dec) {
      std::string msg = "Error decrypting record key: " + dec.error().display() + " - Record UID: " + r.uid;
      log::error(kRecordsLog, "{}", msg);
      return fail(K::CryptoError, msg);
    }
    r.record_key = std::move(*dec);
  }
  const std::string* data = map_string(object, "data");
  if (data && !r.record_key.empty()) {
    auto enc = base64_to_bytes(*data);
    if (!enc) return std::unexpected(enc.error());
    auto text = decrypt_aes_gcm_to_text(*enc, r.record_key);
    if (!text) {
      // The stored box is the GCM output itself, so a text that is not base64 is opened raw.
      auto raw = decrypt_aes_gcm(*enc, r.record_key);
      if (raw) {
        const SecretBytes opened(std::move(*raw));
        auto s = bytes_to_string(opened.bytes());
        if (s) text = std::move(*s);
      }
    }
    if (!text) {
      std::string msg = "Error decrypting record data: " + text.error().display() + " - Record UID: " + r.uid;
      log::error(kRecordsLog, "{}", msg);
      return fail(K::CryptoError, msg);
    }
    r.raw_json = std::move(*text);
    if (auto m = parse_json_to_map(r.raw_json)) r.record_dict = std::move(*m);
  }
  if (const std::string* t = map_string(r.record_dict, "title")) r.title = trim_ascii(*t);
  if (const std::string* t = map_string(r.record_dict, "type")) r.type = *t;
  if (r.type == "login") r.password = login_password(r.record_dict);
  if (folder_uid && !trim_ascii(*folder_uid).empty()) {
    r.folder_uid = *folder_uid;
    r.folder_key = key;
  }
  if (const std::string* inner = map_string(object, "innerFolderUid")) r.inner_folder_uid = trim_ascii(*inner);
  if (const JsonValue* rev = map_get(object, "revision")) r.revision = json_number_to_i64(*rev);
  if (const JsonValue* ed = map_get(object, "isEditable"); ed && ed->is_bool()) r.is_editable = ed->as_bool();
  if (const JsonValue* files = map_get(object, "files"); files && files->is_array()) {
    for (const auto& f : files->as_array()) {
      if (!f.is_object()) continue;
      auto file = file_from_json(f.as_object(), r.record_key);
      if (!file) {
        log::error(kRecordsLog, "Error loading file: {}", file.error().display());
        continue;
      }
      r.files.push_back(std::move(*file));
    }
  }
  if (const JsonValue* links = map_get(object, "links"); links && links->is_array()) {
    for (const auto& l : links->as_array())
      if (l.is_object()) r.links.push_back(l);
  }
  return r;
}

Result<JsonValue*> record_get_standard_field(VaultRecord& r, std::string_view key) { return find_field(r, "fields", key); }
Result<JsonValue*> record_get_custom_field(VaultRecord& r, std::string_view key) { return find_field(r, "custom", key); }

bool record_has_field_of_type(const VaultRecord& r, std::string_view section, std::string_view type) {
  if (section != "fields" && section != "custom") return false;
  const JsonValue* list = map_get(r.record_dict, section);
  if (!list || !list->is_array()) return false;
  for (const auto& f : list->as_array()) {
    if (!f.is_object()) return false;
    const JsonValue* t = f.find("type");
    if (!t) return false;
    // A non-text type is no match; the walk goes on.
    if (!t->is_string() || t->as_string() != type) continue;
    const JsonValue* v = f.find("value");
    if (!v || !v->is_array()) return false;
    if (!v->as_array().empty()) return true;
  }
  return false;
}

Result<void> record_insert_field(VaultRecord& r, std::string_view section, JsonValue field) {
  if (section != "fields" && section != "custom")
    return fail(K::RecordDataError, "Unknown field section '" + std::string(section) + "'");
  JsonValue* list = map_get(r.record_dict, section);
  if (!list) {
    map_set(r.record_dict, section, JsonValue::array());
    list = map_get(r.record_dict, section);
  }
  if (!list->is_array()) return fail(K::RecordDataError, "Section '" + std::string(section) + "' is not an array");
  list->as_array().push_back(std::move(field));
  return {};
}

Result<void> record_set_custom_field_value(VaultRecord& r, std::string_view key, JsonValue value) {
  auto f = record_get_custom_field(r, key);
  if (!f) return std::unexpected(f.error());
  JsonValue arr = JsonValue::array();
  arr.as_array().push_back(std::move(value));
  (*f)->set("value", std::move(arr));
  return record_update(r);
}

Result<void> record_update(VaultRecord& r) {
  map_set(r.record_dict, "title", JsonValue::string(r.title));
  map_set(r.record_dict, "type", JsonValue::string(r.type));
  if (const JsonValue* fields = map_get(r.record_dict, "fields"); fields && fields->is_array()) {
    for (const auto& f : fields->as_array()) {
      if (!f.is_object()) continue;
      const JsonValue* t = f.find("type");
      if (!t || !t->is_string() || t->as_string() != "password") continue;
      const JsonValue* v = f.find("value");
      if (v && v->is_array() && !v->as_array().empty() && v->as_array()[0].is_string()) {
        if (r.password) wipe_text(*r.password);
        r.password = v->as_array()[0].as_string();
      }
      break;
    }
  }
  replace_text(r.raw_json, dict_to_compact_json(r.record_dict));
  return {};
}

bool is_file_ref_field(const JsonValue& v) {
  if (!v.is_object()) return false;
  const JsonValue* t = v.find("type");
  return t && t->is_string() && t->as_string() == "fileRef";
}

void remove_file_ref_fields(JsonValue::Array& fields) { std::erase_if(fields, is_file_ref_field); }

void remove_listed_links(JsonValue::Array& values, const std::vector<std::string>& links) {
  if (links.empty()) return;
  std::erase_if(values, [&](const JsonValue& v) {
    if (!v.is_string()) return false;
    for (const auto& l : links)
      if (l == v.as_string()) return true;
    return false;
  });
}

void remove_empty_file_ref_fields(JsonValue::Array& fields) {
  std::erase_if(fields, [](const JsonValue& f) {
    if (!is_file_ref_field(f)) return false;
    const JsonValue* v = f.find("value");
    return v && v->is_array() && v->as_array().empty();
  });
}

void record_consolidate_file_refs(VaultRecord& r) {
  JsonValue* fields = map_get(r.record_dict, "fields");
  if (!fields || !fields->is_array()) return;
  auto& list = fields->as_array();
  std::size_t n = 0, first = 0;
  JsonValue gathered = JsonValue::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!is_file_ref_field(list[i])) continue;
    if (n++ == 0) first = i;
    if (const JsonValue* v = list[i].find("value"); v && v->is_array())
      for (const auto& e : v->as_array()) gathered.as_array().push_back(e);
  }
  if (n <= 1) return;
  log::debug(kRecordsLog, "Record '{}': Consolidating {} fileRef fields into one (total {} file UIDs)", r.uid, n,
             gathered.as_array().size());
  remove_file_ref_fields(list);
  if (!gathered.as_array().empty()) {
    std::size_t count = gathered.as_array().size();
    JsonValue f = JsonValue::object();
    f.set("type", JsonValue::string("fileRef"));
    f.set("value", std::move(gathered));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(first), std::move(f));
    log::debug(kRecordsLog, "Record '{}': Consolidation complete - now has 1 fileRef field with {} UIDs", r.uid, count);
  }
  replace_text(r.raw_json, dict_to_compact_json(r.record_dict));
}

}  // namespace lumvex::vault_sdk
