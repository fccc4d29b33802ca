#include <charconv>

#include "lumvex/core/records/requests.hpp"

namespace lumvex {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each maximal invalid UTF-8 subpart with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    bool ok = len > 0;
    while (ok && static_cast<int>(k) < len) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char b = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
      ++k;
    }
    if (ok) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out.append("\xEF\xBF\xBD");
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

RequestReadError invalid_query(std::string detail) {
  return {RequestReadError::Kind::InvalidQuery, 400, "Failed to deserialize query string: " + std::move(detail)};
}

// Decimal digits with an optional leading "+", within max; the integer parser's texts.
template <class U>
std::expected<U, std::string> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  U value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const U d = static_cast<U>(c - '0');
    if (value > (std::numeric_limits<U>::max() - d) / 10)
      return std::unexpected(std::string("number too large to fit in target type"));
    value = static_cast<U>(value * 10 + d);
  }
  return value;
}

// Walks the pairs, refusing a repeated known name, and hands each known value to set.
template <std::size_t N, class Set>
std::expected<std::array<bool, N>, RequestReadError> walk(std::string_view query,
                                                          const std::array<std::string_view, N>& names, Set set) {
  std::array<bool, N> seen{};
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) idx = i;
    if (idx == N) continue;
    if (seen[idx]) return std::unexpected(invalid_query("duplicate field `" + name + "`"));
    seen[idx] = true;
    std::string err = set(idx, value);
    if (!err.empty()) {
      std::string detail = name;
      detail.append(": ").append(err);
      return std::unexpected(invalid_query(std::move(detail)));
    }
  }
  return seen;
}

template <class U>
std::string set_number(U& out, const std::string& value) {
  auto n = parse_unsigned<U>(value);
  if (!n) return n.error();
  out = *n;
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

std::expected<AuditQuery, RequestReadError> read_audit_query(std::string_view query) {
  AuditQuery q;
  auto seen = walk<1>(query, {"limit"}, [&](std::size_t, const std::string& v) { return set_number(q.limit, v); });
  if (!seen) return std::unexpected(seen.error());
  return q;
}

std::expected<GraphQuery, RequestReadError> read_graph_query(std::string_view query) {
  GraphQuery q;
  auto seen = walk<1>(query, {"limit"}, [&](std::size_t, const std::string& v) {
    std::uint64_t n = 0;
    std::string err = set_number(n, v);
    if (err.empty()) q.limit = n;
    return err;
  });
  if (!seen) return std::unexpected(seen.error());
  return q;
}

std::expected<ExportDownloadQuery, RequestReadError> read_export_download_query(std::string_view query) {
  ExportDownloadQuery q;
  static constexpr std::array<std::string_view, 4> kNames = {"schema", "table", "format", "max_rows"};
  auto seen = walk<4>(query, kNames, [&](std::size_t i, const std::string& v) -> std::string {
    switch (i) {
      case 0: q.schema = v; return {};
      case 1: q.table = v; return {};
      case 2: q.format = v; return {};
      default: return set_number(q.max_rows, v);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  for (std::size_t i = 0; i < 3; ++i)
    if (!(*seen)[i]) return std::unexpected(invalid_query("missing field `" + std::string(kNames[i]) + "`"));
  return q;
}

std::expected<VaultFoldersQuery, RequestReadError> read_vault_folders_query(std::string_view query) {
  VaultFoldersQuery q;
  auto seen = walk<1>(query, {"vault_id"}, [&](std::size_t, const std::string& v) {
    q.vault_id = v;
    return std::string();
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen)[0]) return std::unexpected(invalid_query("missing field `vault_id`"));
  return q;
}

std::expected<TablePageQuery, RequestReadError> read_table_page_query(std::string_view query) {
  TablePageQuery q;
  static constexpr std::array<std::string_view, 4> kNames = {"page", "page_size", "sort", "filters"};
  auto seen = walk<4>(query, kNames, [&](std::size_t i, const std::string& v) -> std::string {
    switch (i) {
      case 0: return set_number(q.page, v);
      case 1: return set_number(q.page_size, v);
      case 2: {
        auto sort = read_sort_list(v);
        if (!sort) return sort.error().message();
        q.sort = std::move(*sort);
        return {};
      }
      default: {
        auto f = read_filter_list(v);
        if (!f) return f.error().message();
        q.filters = std::move(*f);
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return q;
}

std::map<std::string, std::string> read_query_parameter_map(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_form_urlencoded(query)) out.insert_or_assign(std::move(k), std::move(v));
  return out;
}

}  // namespace lumvex
