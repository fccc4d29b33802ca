/*
 * Holds the AI providers by id, caches schema context per database and table selection, and checks
 * chat input and model output. ai_scope_new normalises a scope so that equal selections give equal
 * cache keys for SchemaContextCache, whose methods all take one mutex.
 * find_off_scope_code_language scans a reply for code fences tagged outside the allowed set, and
 * off_scope_refusal supplies the reply text for that case.
 */
#include "lumvex/ops/ai/registry.hpp"

#include <algorithm>

#include "lumvex/core/log.hpp"

namespace lumvex::ops {

void ProviderRegistry::register_provider(std::shared_ptr<const ai::AiProvider> provider) {
  if (!provider) return;
  auto id = provider->id();
  log::emit(log::Level::Info, "lumvexdb_ops::ai::provider", "Registered AI provider: " + provider->display_name(),
            {{"provider", id}});
  // A second provider with the same id replaces the first; null pointers were already ignored
  // above.
  providers_[std::move(id)] = std::move(provider);
}

std::shared_ptr<const ai::AiProvider> ProviderRegistry::get(std::string_view id) const {
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<ProviderInfo> ProviderRegistry::list() const {
  std::vector<ProviderInfo> out;
  out.reserve(providers_.size());
  for (const auto& [id, p] : providers_) out.push_back(ProviderInfo{p->id(), p->display_name(), {p->model()}});
  return out;
}

AiScope ai_scope_new(std::string database, const std::optional<std::vector<std::string>>& tables) {
  // Missing tables become an empty list; sorting and then removing adjacent repeats turns
  // {"b","a","b"} into {"a","b"}.
  AiScope s{std::move(database), tables.value_or(std::vector<std::string>{})};
  std::sort(s.tables.begin(), s.tables.end());
  s.tables.erase(std::unique(s.tables.begin(), s.tables.end()), s.tables.end());
  return s;
}

SchemaContextPtr SchemaContextCache::get(const AiScope& scope) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(scope);
  return it == entries_.end() ? nullptr : it->second;
}

void SchemaContextCache::put(const AiScope& scope, SchemaContextPtr context) {
  // Declared before the lock, so it is destroyed after the lock is released and context
  // destruction stays outside the critical section.
  std::map<AiScope, SchemaContextPtr> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  // At capacity the whole map is emptied rather than one entry evicted, so the map never holds
  // more than kCapacity entries.
  if (entries_.size() >= kCapacity) dropped.swap(entries_);
  entries_[scope] = std::move(context);
}

void SchemaContextCache::clear_schema_context() {
  std::map<AiScope, SchemaContextPtr> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
}

std::size_t SchemaContextCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

VoidResult validate_message_role(std::string_view role) {
  // Comparison is case-sensitive; "system" or "User" is rejected.
  if (role == "user" || role == "assistant") return {};
  return fail(AppError(errors::AIServiceError{"Invalid message role: '" + std::string(role) + "'",
                                              "Message role must be 'user' or 'assistant'"}));
}

namespace {

bool allowed_language(std::string_view tag) {
  if (tag.empty()) return true;
  std::string lower(tag);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "SQL" or "Json" pass after lowercasing, which changes only ASCII A-Z.
  static constexpr std::string_view kAllowed[] = {"sql", "txt", "csv", "text", "json", "chart", "plaintext"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), lower) != std::end(kAllowed);
}

std::string_view trim_blank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Fences alternate between opening and closing, so only every other ``` is read for a tag, taken
// from just after the fence to the end of its line and trimmed. "```Python \n" returns "Python";
// text with no fences or an unclosed last fence yields nullopt.
std::optional<std::string> find_off_scope_code_language(std::string_view text) {
  std::size_t pos = 0;
  bool opening = true;
  while (true) {
    auto fence = text.find("```", pos);
    if (fence == std::string_view::npos) return std::nullopt;
    if (opening) {
      const auto start = fence + 3;
      auto end = text.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = text.size();
      auto tag = trim_blank(text.substr(start, end - start));
      if (!allowed_language(tag)) return std::string(tag);
      pos = end;
    } else {
      pos = fence + 3;
    }
    opening = !opening;
  }
}

std::string off_scope_refusal(std::string_view database) {
  return "I'm a database assistant focused on **" + std::string(database) +
         "** \u2014 SQL, schema design, performance tuning, and troubleshooting for your connected database. "
         "I can't help with application code in other languages. What can I help you with on your database?";
}

}  // namespace lumvex::ops
