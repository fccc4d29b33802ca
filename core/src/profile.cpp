#include "lumvex/core/profile.hpp"

#include "lumvex/core/encoding.hpp"
#include "unicode.hpp"

namespace lumvex {

std::string default_theme() { return "system"; }
std::string default_font_size() { return "medium"; }
std::string default_spacing() { return "comfortable"; }
std::string default_active_tab() { return "data"; }
ProfileSettings profile_settings_default() { return ProfileSettings{}; }
UiState ui_state_default() { return UiState{}; }
Workspace workspace_default() { return Workspace{}; }

std::string_view session_persistence_text(SessionPersistence p) noexcept {
  switch (p) {
    case SessionPersistence::None: return "none";
    case SessionPersistence::User: return "user";
    case SessionPersistence::Resource: return "resource";
  }
  return "user";
}
std::optional<SessionPersistence> parse_session_persistence(std::string_view t) noexcept {
  if (t == "none") return SessionPersistence::None;
  if (t == "user") return SessionPersistence::User;
  if (t == "resource") return SessionPersistence::Resource;
  return std::nullopt;
}

std::string hash_namespace_id(std::string_view identifier) { return sha256_hex(identifier).substr(0, 12); }

Result<std::string> resolve_storage_namespace(std::optional<SessionPersistence> persistence,
                                              std::optional<std::string_view> user_id,
                                              std::optional<std::string_view> resource_id,
                                              std::optional<std::string_view> incognito_id) {
  auto present = [](const std::optional<std::string_view>& v) { return v && !v->empty(); };
  if (persistence == SessionPersistence::None) {
    if (!present(incognito_id)) return fail(AppError::internal("Incognito mode requires an incognito_id"));
    return "_i_" + std::string(unicode::prefix_chars(*incognito_id, 12));
  }
  if (persistence == SessionPersistence::Resource) {
    if (!present(resource_id)) return fail(AppError::auth("session_persistence=resource requires resource_id"));
    return "_r_" + hash_namespace_id(*resource_id);
  }
  if (present(user_id)) return hash_namespace_id(*user_id);
  return std::string("shared");
}

std::string mask_session_token(std::string_view token) {
  if (token.size() <= 8) return "****";
  // Cut at character boundaries: step over UTF-8 continuation bytes.
  auto is_cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t head = 0;
  for (int n = 0; n < 4 && head < token.size(); ++n) {
    ++head;
    while (head < token.size() && is_cont(token[head])) ++head;
  }
  std::size_t tail = token.size();
  for (int n = 0; n < 4 && tail > head; ++n) {
    --tail;
    while (tail > head && is_cont(token[tail])) --tail;
  }
  return std::string(token.substr(0, head)) + "..." + std::string(token.substr(tail));
}

}  // namespace lumvex
