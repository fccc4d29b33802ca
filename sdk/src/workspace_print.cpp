#include <charconv>
#include <string>

#include "lumvex/core/json/record.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/storage_repo.hpp"

namespace lumvex::sdk {
namespace {

// The stored member names, in WorkspaceMember order.
constexpr std::array<std::string_view, kWorkspaceMemberCount> kWorkspaceMemberNames = {
    "scratchpads", "graph", "query_editor", "ui_state", "query_tabs", "ai"};

std::size_t decimal_digits(std::uint64_t n) noexcept {
  char text[20];
  return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text);
}

template <class T>
WorkspacePrint::Member print_of_text(const T& value) {
  const std::string text = json::write_text(value);
  return {true, text.size(), text_content_hash(text)};
}

template <class T>
WorkspacePrint::Member print_of_optional(const std::optional<T>& value) {
  // An absent optional member is left out of the text altogether.
  if (!value) return {};
  return print_of_text(*value);
}

}  // namespace

std::size_t WorkspacePrint::compact_size() const noexcept {
  // {"schema_version":S,"version":V ... }
  std::size_t n = 2 + 17 + decimal_digits(schema_version) + 11 + decimal_digits(version);
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].present) n += 1 + kWorkspaceMemberNames[i].size() + 3 + members[i].size;  // ,"name":text
  return n;
}

WorkspacePrint::Member workspace_member_print(const Workspace& w, WorkspaceMember m) {
  switch (m) {
    case WorkspaceMember::Scratchpads: return print_of_text(w.scratchpads);
    case WorkspaceMember::Graph: return print_of_text(w.graph);
    case WorkspaceMember::QueryEditor: return print_of_optional(w.query_editor);
    case WorkspaceMember::UiState: return print_of_optional(w.ui_state);
    case WorkspaceMember::QueryTabs: return print_of_optional(w.query_tabs);
    case WorkspaceMember::Ai: return print_of_optional(w.ai);
  }
  return {};
}

WorkspacePrint workspace_print(const Workspace& w) {
  WorkspacePrint p;
  p.schema_version = w.schema_version;
  p.version = w.version;
  for (std::size_t i = 0; i < kWorkspaceMemberCount; ++i)
    p.members[i] = workspace_member_print(w, static_cast<WorkspaceMember>(i));
  return p;
}

}  // namespace lumvex::sdk
