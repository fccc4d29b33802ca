/*
 * Maps catalog enums to fixed display text and parses filter-operator text back into the enum. The
 * operator table is indexed by enum value, so its order must match FilterOperator for both
 * directions to agree.
 */
#include "lumvex/core/catalog.hpp"

#include <array>

namespace lumvex {
namespace {
// Entry i is the text for FilterOperator value i. parse_filter_operator relies on the same order
// to turn a match position back into the enum.
constexpr std::array<std::string_view, kFilterOperatorCount> kOperators{
    "=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "ILIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL", "BETWEEN"};
}

std::string_view table_type_text(TableType t) noexcept { return t == TableType::Table ? "table" : "view"; }

std::string_view constraint_type_text(ConstraintType t) noexcept {
  switch (t) {
    case ConstraintType::PrimaryKey: return "primary_key";
    case ConstraintType::Unique: return "unique";
    case ConstraintType::Check: return "check";
    case ConstraintType::ForeignKey: return "foreign_key";
  }
  // Reached only for a value outside the named enumerators, which falls back to "check".
  return "check";
}

std::string_view referential_action_text(ReferentialAction a) noexcept {
  switch (a) {
    case ReferentialAction::NoAction: return "NO ACTION";
    case ReferentialAction::Restrict: return "RESTRICT";
    case ReferentialAction::Cascade: return "CASCADE";
    case ReferentialAction::SetNull: return "SET NULL";
    case ReferentialAction::SetDefault: return "SET DEFAULT";
  }
  return "NO ACTION";
}

std::string_view type_category_text(TypeCategory c) noexcept {
  switch (c) {
    case TypeCategory::Numeric: return "numeric";
    case TypeCategory::Text: return "text";
    case TypeCategory::Binary: return "binary";
    case TypeCategory::Datetime: return "datetime";
    case TypeCategory::Boolean: return "boolean";
    case TypeCategory::Json: return "json";
    case TypeCategory::Other: return "other";
  }
  return "other";
}

std::string_view filter_operator_text(FilterOperator op) noexcept {
  // The modulo keeps an out-of-range enum value inside the table instead of reading past its end.
  return kOperators[static_cast<std::size_t>(op) % kOperators.size()];
}

std::optional<FilterOperator> parse_filter_operator(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kOperators.size(); ++i)
    if (kOperators[i] == text) return static_cast<FilterOperator>(i);
  return std::nullopt;
}

}  // namespace lumvex
