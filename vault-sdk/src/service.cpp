#include "lumvex/vault_sdk/service.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/url/parse.hpp>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kServiceLog = "lumvex_vault_sdk::service";

// Parsed once per file version, so a request does not re-read it.
struct Cache {
  std::mutex mu;
  std::string path;
  long long mtime_ns = -1;
  long long size = -1;
  std::optional<Result<ServiceConfig>> value;
};
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& t, std::string_view k) {
  for (const auto& [a, b] : t)
    if (a == k) return b;
  return std::nullopt;
}

Result<std::vector<std::pair<std::string, std::string>>> string_table(const JsonValue& root, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  const JsonValue* v = root.find(name);
  if (!v) return out;
  if (!v->is_object()) return fail(K::ConfigurationError, "vault service file: \"" + std::string(name) + "\" must be an object");
  for (const auto& m : v->as_object()) {
    if (!m.value.is_string())
      return fail(K::ConfigurationError, "vault service file: \"" + std::string(name) + "." + m.name + "\" must be a string");
    out.emplace_back(m.name, m.value.as_string());
  }
  return out;
}

}  // namespace

Result<ServiceConfig> parse_service_config(std::string_view json) {
  auto v = parse_json(json);
  if (!v) return fail(K::ConfigurationError, "vault service file: " + v.error().message());
  if (!v->is_object()) return fail(K::ConfigurationError, "vault service file: expected a JSON object");
  ServiceConfig c;
  auto regions = string_table(*v, "regions");
  if (!regions) return std::unexpected(regions.error());
  c.regions = std::move(*regions);
  auto keys = string_table(*v, "public_keys");
  if (!keys) return std::unexpected(keys.error());
  c.public_keys = std::move(*keys);
  if (const JsonValue* l = v->find("client_id_label")) {
    if (!l->is_string() || l->as_string().size() != 32)
      return fail(K::ConfigurationError, "vault service file: \"client_id_label\" must be a 32-byte string");
    c.client_id_label = l->as_string();
  }
  if (const JsonValue* ct = v->find("connect_to")) {
    if (!ct->is_array()) return fail(K::ConfigurationError, "vault service file: \"connect_to\" must be an array");
    for (const auto& e : ct->as_array()) {
      if (!e.is_string()) return fail(K::ConfigurationError, "vault service file: \"connect_to\" holds a non-string");
      c.connect_to.push_back(e.as_string());
    }
  }
  if (const JsonValue* ca = v->find("ca_file")) {
    if (!ca->is_string()) return fail(K::ConfigurationError, "vault service file: \"ca_file\" must be a string");
    c.ca_file = ca->as_string();
  }
  return c;
}

Result<ServiceConfig> load_service_config() {
  const char* env = std::getenv("LUMVEXDB_VAULT_SERVICE_FILE");
  if (!env || !*env) return ServiceConfig{};
  std::string path(env);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(K::ConfigurationError, "vault service file " + path + " cannot be read");
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (c.value && c.path == path && c.mtime_ns == mtime && c.size == st.st_size) return *c.value;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(K::ConfigurationError, "vault service file " + path + " cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  c.path = path;
  c.mtime_ns = mtime;
  c.size = st.st_size;
  c.value = parse_service_config(ss.str());
  return *c.value;
}

std::optional<std::string> region_hostname(std::string_view code) {
  auto c = load_service_config();
  if (!c) return std::nullopt;
  return lookup(c->regions, code);
}

std::optional<std::string> server_public_key_for_id(std::string_view id) {
  auto c = load_service_config();
  if (!c) return std::nullopt;
  return lookup(c->public_keys, id);
}

std::string resolve_server_hostname(std::string_view client_hostname, const ConfigStorage& store) {
  auto us = [] { return region_hostname("US").value_or(""); };
  std::string candidate;
  const char* env = std::getenv("VQM_HOSTNAME");
  if (env && *env) {
    candidate = env;
  } else {
    auto stored = config_storage_get(store, ConfigKey::Hostname);
    if (!stored || !*stored) candidate = us();
    else if (!(*stored)->empty()) candidate = **stored;
    else candidate = client_hostname.empty() ? us() : std::string(client_hostname);
  }
  std::string result;
  if (auto host = region_hostname(candidate); host && (candidate == "US" || candidate == "EU" || candidate == "AU" ||
                                                        candidate == "GOV" || candidate == "JP" || candidate == "CA")) {
    result = *host;
  } else {
    std::string url = candidate.find("http") != std::string::npos ? candidate : "https://" + candidate;
    auto u = boost::urls::parse_absolute_uri(url);
    if (u && u->has_authority() && !u->encoded_host().empty()) {
      result = std::string(u->encoded_host());
      if (u->host_type() == boost::urls::host_type::name)
        for (auto& ch : result) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      result = url;
    }
  }
  log::debug(kServiceLog, "lumvex hostname resolved to: {}", result);
  return result;
}

}  // namespace lumvex::vault_sdk
