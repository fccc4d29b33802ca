#include "lumvex/core/driver_support/sql_build.hpp"

#include <fmt/format.h>

#include "lumvex/core/sql_text.hpp"

namespace lumvex::driver_support {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string quote_with(std::string_view name, char quote) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  for (char c : name) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

std::string filter_condition(const Filter& f, std::string_view col, const FilterValueWriter& value) {
  std::string_view op = filter_operator_text(f.op);
  if (f.op == FilterOperator::IsNull || f.op == FilterOperator::IsNotNull) return fmt::format("{} {}", col, op);
  if (f.op == FilterOperator::In || f.op == FilterOperator::NotIn) {
    std::vector<std::string> items;
    if (f.value.is_array()) {
      for (const auto& v : f.value.as_array()) items.push_back(value(v));
    } else {
      items.push_back(value(f.value));
    }
    if (items.empty()) return f.op == FilterOperator::In ? "FALSE" : "TRUE";
    return fmt::format("{} {} ({})", col, op, join(items, ", "));
  }
  if (f.op == FilterOperator::Between) {
    if (!f.value.is_array() || f.value.as_array().size() != 2) return "FALSE";  // no pair of bounds
    // Two statements: the low bound's placeholder comes first.
    std::string lo = value(f.value.as_array()[0]);
    std::string hi = value(f.value.as_array()[1]);
    return fmt::format("{} BETWEEN {} AND {}", col, lo, hi);
  }
  return fmt::format("{} {} {}", col, op, value(f.value));
}

std::string where_clause(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return {};
  return "WHERE " + join(conditions, " AND ");
}

std::string order_by_clause(const std::vector<SortSpec>& sort, IdentifierQuoter quote) {
  if (sort.empty()) return {};
  std::vector<std::string> items;
  items.reserve(sort.size());
  for (const auto& s : sort) items.push_back(quote(s.column) + (s.direction == SortDirection::Asc ? " ASC" : " DESC"));
  return "ORDER BY " + join(items, ", ");
}

std::string page_order_clause(const std::vector<SortSpec>& sort, const std::vector<std::string>& key_columns,
                              IdentifierQuoter quote, std::string_view row_identity) {
  // The user's sort first; then the key (else the row's place), so rows that tie keep one
  // order from page to page.
  std::vector<std::string> items;
  for (const auto& s : sort) items.push_back(quote(s.column) + (s.direction == SortDirection::Desc ? " DESC" : " ASC"));
  const auto sorted_by = [&sort](const std::string& column) {
    return std::any_of(sort.begin(), sort.end(), [&column](const SortSpec& s) { return s.column == column; });
  };
  if (!key_columns.empty()) {
    for (const auto& k : key_columns)
      if (!sorted_by(k)) items.push_back(quote(k) + " ASC");
  } else if (!row_identity.empty()) {
    items.emplace_back(row_identity);
  }
  if (items.empty()) return {};
  return "ORDER BY " + join(items, ", ");
}

std::uint64_t page_offset(std::uint32_t page, std::uint32_t page_size) {
  return page == 0 ? 0 : static_cast<std::uint64_t>(page - 1) * page_size;
}

std::string column_definition(const Column& c, IdentifierQuoter quote, DatabaseType engine) {
  std::string out = quote(c.name) + " " + c.data_type;
  if (c.is_primary_key) {
    out += " PRIMARY KEY";
  } else if (!c.nullable) {
    out += " NOT NULL";
  }
  if (auto d = normalize_column_default(c.default_value, engine)) out += " DEFAULT " + *d;
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A hand-written scanner without recursion: its work is linear in the text.
class TypeTextScanner {
 public:
  TypeTextScanner(std::string_view t, const TypeTextRules& rules) : t_(t), n_(t.size()), r_(rules) {}

  bool accept() {
    if (r_.max_length && n_ > r_.max_length) return false;
    if (!name()) return false;
    const std::size_t after_name = i_;
    blanks();
    if (i_ < n_ && t_[i_] == '(') {
      if (!list()) return false;
    } else {
      i_ = after_name;
    }
    // Further words, each after blanks ("with time zone", "unsigned").
    while (i_ < n_ && is_blank(t_[i_])) {
      blanks();
      if (!word() || !dots()) return false;
    }
    if (r_.array_suffix) {
      while (i_ < n_ && t_[i_] == '[') {
        ++i_;
        number();
        if (i_ >= n_ || t_[i_] != ']') return false;
        ++i_;
      }
    }
    return i_ == n_;
  }

 private:
  bool is_blank(char c) const {
    if (!r_.any_white_space) return c == ' ';
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  bool blanks() {
    const std::size_t s = i_;
    while (i_ < n_ && is_blank(t_[i_])) ++i_;
    return i_ > s;
  }
  bool word() {
    if (i_ >= n_ || !(is_alpha(t_[i_]) || (r_.underscore_starts_word && t_[i_] == '_'))) return false;
    ++i_;
    while (i_ < n_ && (is_alpha(t_[i_]) || is_digit(t_[i_]) || t_[i_] == '_')) ++i_;
    return true;
  }
  // ".word" parts after a word, when names may be qualified.
  bool dots() {
    while (r_.dotted_names && i_ < n_ && t_[i_] == '.') {
      ++i_;
      if (!word()) return false;
    }
    return true;
  }
  bool name() {
    if (!word() || !dots()) return false;
    if (!r_.several_words_before_list) return true;
    for (;;) {
      const std::size_t save = i_;
      if (blanks() && word()) {
        if (!dots()) return false;
        continue;
      }
      i_ = save;
      return true;
    }
  }
  bool number() {
    const std::size_t s = i_;
    while (i_ < n_ && is_digit(t_[i_])) ++i_;
    return i_ > s;
  }
  bool quoted() {
    if (i_ >= n_ || t_[i_] != '\'') return false;
    ++i_;
    while (i_ < n_) {
      // No backslash: no escape may end the text early.
      if (t_[i_] == '\\') return false;
      if (t_[i_] == '\'') {
        if (i_ + 1 < n_ && t_[i_ + 1] == '\'') {
          i_ += 2;
          continue;
        }
        ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }
  bool item() { return number() || (r_.quoted_items && quoted()); }
  bool list() {
    ++i_;  // '('
    std::size_t items = 0;
    for (;;) {
      blanks();
      if (!item()) return false;
      ++items;
      blanks();
      if (i_ < n_ && t_[i_] == ',') {
        if (r_.max_items && items == r_.max_items) return false;
        ++i_;
        continue;
      }
      break;
    }
    if (i_ >= n_ || t_[i_] != ')') return false;
    ++i_;
    return true;
  }

  std::string_view t_;
  std::size_t n_;
  const TypeTextRules& r_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_type_text(std::string_view text, const TypeTextRules& rules) { return TypeTextScanner(text, rules).accept(); }

}  // namespace lumvex::driver_support
