#include "lumvex/auth/credential_store.hpp"

#include <libsecret/secret.h>

namespace lumvex::auth {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.lumvexdb.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown credential store error";
  if (e) g_error_free(e);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<SecretString>, std::string> lookup(std::string_view service,
                                                                std::string_view account) override {
    std::string svc(service), acct(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acct.c_str(),
                                            nullptr);
    if (err) return std::unexpected(take_error(err));
    if (!pw) return std::optional<SecretString>{};
    SecretString out{std::string_view(pw)};
    secret_password_free(pw);  // zeroes the buffer
    return std::optional<SecretString>(std::move(out));
  }

  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    std::string svc(service), acct(account);
    SecretString value{secret};
    std::string label = "LumvexDB: " + acct;
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &err, "service", svc.c_str(), "account", acct.c_str(), nullptr);
    if (err || !ok) return std::unexpected(take_error(err));
    return {};
  }

  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acct(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acct.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::expected<std::optional<SecretString>, std::string> MemoryCredentialStore::lookup(std::string_view service,
                                                                                     std::string_view account) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<SecretString>{};
  return std::optional<SecretString>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::store(std::string_view service, std::string_view account,
                                                              std::string_view secret) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  entries_.insert_or_assign({std::string(service), std::string(account)}, SecretString(secret));
  return {};
}

std::expected<bool, std::string> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  return entries_.erase({std::string(service), std::string(account)}) > 0;
}

void MemoryCredentialStore::fail_with(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  failure_ = std::move(text);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace lumvex::auth
