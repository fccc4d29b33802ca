#include "lumvex/core/records/responses.hpp"

#include <cmath>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/records/enums.hpp"
#include "lumvex/core/records/requests.hpp"

namespace lumvex {

namespace {
template <class E>
std::string_view text_of(E v) {
  return json::Codec<E>::text(v);
}

void write_strings(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.value(std::string_view(s));
  w.end_array();
}
}  // namespace

void json_write(JsonWriter& w, const Table& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("table_type", text_of(v.table_type));
  w.key("row_count_estimate");
  if (v.row_count_estimate) w.value(*v.row_count_estimate); else w.null();
  if (v.size_bytes) w.member("size_bytes", *v.size_bytes);
  w.end_object();
}

void json_write(JsonWriter& w, const Column& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("data_type", v.data_type);
  w.member("nullable", v.nullable);
  w.member("default_value", v.default_value);
  w.member("is_primary_key", v.is_primary_key);
  w.end_object();
}

void json_write(JsonWriter& w, const ForeignKey& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("column", v.column);
  w.member("referenced_table", v.referenced_table);
  w.member("referenced_column", v.referenced_column);
  w.member("referenced_schema", v.referenced_schema);
  if (v.on_delete) w.member("on_delete", text_of(*v.on_delete));
  if (v.on_update) w.member("on_update", text_of(*v.on_update));
  w.end_object();
}

void json_write(JsonWriter& w, const Constraint& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("constraint_type", text_of(v.constraint_type));
  w.key("columns");
  write_strings(w, v.columns);
  w.end_object();
}

void json_write(JsonWriter& w, const Index& v) {
  w.begin_object();
  w.member("name", v.name);
  w.key("columns");
  write_strings(w, v.columns);
  w.member("is_unique", v.is_unique);
  w.end_object();
}

void json_write(JsonWriter& w, const TypeDefinition& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("label", v.label);
  w.member("category", text_of(v.category));
  w.member("has_length", v.has_length);
  w.member("has_precision", v.has_precision);
  w.end_object();
}

void json_write(JsonWriter& w, const Capabilities& v) {
  w.begin_object();
  w.member("supports_schemas", v.supports_schemas);
  w.member("supports_database_switch", v.supports_database_switch);
  w.member("supports_create_table", v.supports_create_table);
  w.member("supports_foreign_keys", v.supports_foreign_keys);
  w.member("has_separate_databases_and_schemas", v.has_separate_databases_and_schemas);
  w.end_object();
}

void json_write(JsonWriter& w, const DatabaseMetadata& v) {
  w.begin_object();
  w.member("database_type", v.database_type);
  w.key("type_definitions");
  json_write_list(w, v.type_definitions);
  w.key("operators");
  write_strings(w, v.operators);
  w.key("capabilities");
  json_write(w, v.capabilities);
  w.end_object();
}

void json_write(JsonWriter& w, const CellValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          w.null();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.begin_array();
          for (std::uint8_t b : x) w.value(static_cast<std::uint64_t>(b));
          w.end_array();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.value(std::string_view(x));
        } else {
          w.value(x);
        }
      },
      v.v);
}

void json_write(JsonWriter& w, const Row& v) {
  w.begin_array();
  for (const auto& c : v) json_write(w, c);
  w.end_array();
}

namespace {
// `rows_at`: the rows are left out and the place between their brackets is given instead.
void write_result_members(JsonWriter& w, const QueryResult& v, std::size_t* rows_at = nullptr) {
  w.key("columns");
  json_write_list(w, v.columns);
  w.key("rows");
  if (rows_at != nullptr) {
    w.raw_array({});
    *rows_at = w.out().size() - 1;
  } else if (w.builds_value()) {
    // Cell by cell, so that each cell's nesting is counted on its own, as in the text.
    w.begin_array();
    for (const RowRef row : v.rows) {
      w.begin_array();
      for (std::size_t i = 0; i < row.size(); ++i) w.raw(row.cell(i).json());
      w.end_array();
    }
    w.end_array();
  } else {
    const auto pieces = v.rows.text_pieces();
    w.raw_array(pieces);
  }
  w.member("total_rows", v.total_rows);
  w.member("truncated", v.truncated);
  w.member("execution_time_ms", v.execution_time_ms);
  if (v.notice) w.member("notice", *v.notice);
}
}  // namespace

void write_query_result_members(JsonWriter& w, const QueryResult& v) { write_result_members(w, v); }

namespace {
std::size_t digits_of(std::uint64_t n) noexcept {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}
}  // namespace

std::size_t cell_json_size(const CellValue& v) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          return 4;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 4 : 5;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          const auto magnitude = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
          return digits_of(magnitude) + (x < 0 ? 1 : 0);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string t;
          append_json_double(t, x);
          return t.size();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json_string_size(x);
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          return json_text_size(x);
        } else {
          std::size_t n = 2 + (x.empty() ? 0 : x.size() - 1);
          for (std::uint8_t b : x) n += b >= 100 ? 3 : b >= 10 ? 2 : 1;
          return n;
        }
      },
      v.v);
}

std::size_t row_json_size(const Row& row) {
  // Brackets, the commas between cells and the one after the row.
  std::size_t n = 3 + (row.empty() ? 0 : row.size() - 1);
  for (const auto& c : row) n += cell_json_size(c);
  return n;
}

std::string ResultByteBudget::notice() const {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string size = limit_ >= kMiB && limit_ % kMiB == 0 ? std::to_string(limit_ / kMiB) + " MiB"
                                                                : std::to_string(limit_) + " bytes";
  return "Result cut at " + size + "; add a LIMIT or select fewer columns";
}

void json_write(JsonWriter& w, const QueryResult& v) {
  w.begin_object();
  write_query_result_members(w, v);
  w.end_object();
}

void json_write(JsonWriter& w, const StatementResult& v) {
  w.begin_object();
  if (const auto* rows = v.rows()) {
    w.member("type", std::string_view("rows"));
    write_query_result_members(w, *rows);
  } else {
    const auto* a = v.affected();
    w.member("type", std::string_view("affected"));
    w.member("affected_rows", a->affected_rows);
    w.member("execution_time_ms", a->execution_time_ms);
  }
  w.end_object();
}

void json_write(JsonWriter& w, const TokenUsage& v) {
  auto opt = [&](std::string_view k, const std::optional<std::uint32_t>& n) {
    w.key(k);
    if (n) w.value(static_cast<std::uint64_t>(*n)); else w.null();
  };
  w.begin_object();
  opt("prompt_tokens", v.prompt_tokens);
  opt("completion_tokens", v.completion_tokens);
  opt("total_tokens", v.total_tokens);
  w.end_object();
}

void json_write(JsonWriter& w, const AutocompleteSuggestions& v) {
  w.begin_object();
  w.key("tables");
  write_strings(w, v.tables);
  w.key("columns");
  write_strings(w, v.columns);
  w.end_object();
}

void json_write(JsonWriter& w, const GraphColumn& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("data_type", v.data_type);
  w.member("is_primary_key", v.is_primary_key);
  w.member("is_foreign_key", v.is_foreign_key);
  w.end_object();
}

void json_write(JsonWriter& w, const GraphNode& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.key("columns");
  json_write_list(w, v.columns);
  w.key("row_count");
  if (v.row_count) w.value(*v.row_count); else w.null();
  w.end_object();
}

void json_write(JsonWriter& w, const GraphEdge& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("source", v.source);
  w.member("target", v.target);
  w.member("source_column", v.source_column);
  w.member("target_column", v.target_column);
  w.member("label", v.label);
  w.end_object();
}

void json_write(JsonWriter& w, const GraphData& v) {
  w.begin_object();
  w.key("nodes");
  json_write_list(w, v.nodes);
  w.key("edges");
  json_write_list(w, v.edges);
  w.end_object();
}

void json_write(JsonWriter& w, const SharedFolderInfo& v) {
  w.begin_object();
  w.member("folder_uid", v.folder_uid);
  w.member("name", v.name);
  w.member("is_lumvex_drive", v.is_lumvex_drive);
  w.end_object();
}

void json_write(JsonWriter& w, const SyncReport& v) {
  w.begin_object();
  w.member("pushed", v.pushed);
  w.member("updated", v.updated);
  w.member("deleted", v.deleted);
  w.key("errors");
  write_strings(w, v.errors);
  w.end_object();
}

void json_write(JsonWriter& w, const StorageVaultSummary& v) {
  w.begin_object();
  w.member("vault_id", v.vault_id);
  w.member("vault_name", v.vault_name);
  w.member("folder_uid", v.folder_uid);
  w.member("record_type_default", text_of(v.record_type_default));
  if (v.last_sync_report) {
    w.key("last_sync_report");
    json_write(w, *v.last_sync_report);
  }
  w.end_object();
}

void json_write(JsonWriter& w, const FactoryResetReport& v) {
  w.begin_object();
  w.member("master_key_deleted", v.master_key_deleted);
  w.member("secrets_file_deleted", v.secrets_file_deleted);
  w.member("files_removed", v.files_removed);
  w.member("legacy_keychain_entries_deleted", v.legacy_keychain_entries_deleted);
  w.member("extra_paths_wiped", v.extra_paths_wiped);
  w.key("errors");
  write_strings(w, v.errors);
  w.end_object();
}

std::string perf_cell_text(const CellValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x)) return "NaN";
          if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
          // The positional form of the found-value text, without the ".0" of whole numbers.
          std::string t = json_found_float(x);
          t = t.substr(16, t.size() - 17);  // strip "floating point `" and "`"
          if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
          return t;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          return write_json(x);
        } else {
          static constexpr char kHex[] = "0123456789ABCDEF";
          std::string t = "0x";
          for (std::uint8_t b : x) {
            t.push_back(kHex[b >> 4]);
            t.push_back(kHex[b & 15]);
          }
          return t;
        }
      },
      v.v);
}

std::vector<std::vector<std::string>> perf_row_to_strings(const ResultRows& rows) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size());
  for (const RowRef row : rows) {
    auto& texts = out.emplace_back();
    texts.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) texts.push_back(perf_cell_text(row[i]));
  }
  return out;
}

bool host_in_allow_list(std::string_view host, std::span<const std::string_view> allow_list) noexcept {
  for (std::string_view entry : allow_list) {
    // An empty entry (a trailing comma in a configured list) would match every host ending in ".".
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::string write_query_result_json(const QueryResult& v) {
  std::string out;
  JsonWriter w(out);
  json_write(w, v);
  return out;
}

std::string write_statement_result_json(const StatementResult& v) {
  std::string out;
  JsonWriter w(out);
  json_write(w, v);
  return out;
}

std::string take_statement_data_json(StatementResult&& v) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("data");
  if (auto* rows = std::get_if<QueryResult>(&v.v)) {
    out.reserve(256 + rows->rows.text_size(0, rows->rows.size()) + 64 * rows->columns.size());
    w.begin_object();
    w.member("type", std::string_view("rows"));
    write_result_members(w, *rows);
    w.end_object();
    rows->rows.clear();
  } else {
    json_write(w, v);
  }
  w.end_object();
  return out;
}

JsonPieces take_statement_data_pieces(StatementResult&& v) {
  JsonPieces out;
  auto* q = std::get_if<QueryResult>(&v.v);
  if (q == nullptr) {
    out.head = take_statement_data_json(std::move(v));
    return out;
  }
  std::string text;
  text.reserve(512 + 64 * q->columns.size());
  std::size_t rows_at = 0;
  {
    JsonWriter w(text);
    w.begin_object();
    w.key("data");
    w.begin_object();
    w.member("type", std::string_view("rows"));
    write_result_members(w, *q, &rows_at);
    w.end_object();
    w.end_object();
  }
  out.tail = q->rows.take_text_blocks();
  out.tail.emplace_back(text, rows_at);
  text.resize(rows_at);
  out.head = std::move(text);
  return out;
}

std::size_t JsonPieces::size() const noexcept {
  std::size_t n = head.size();
  for (const auto& t : tail) n += t.size();
  return n;
}

std::string JsonPieces::joined() const {
  std::string s;
  s.reserve(size());
  s += head;
  for (const auto& t : tail) s += t;
  return s;
}

namespace {
template <class T>
JsonValueResult built(const T& v) {
  return build_json_value([&](JsonWriter& w) { json_write(w, v); });
}
}  // namespace

JsonValueResult cell_value_to_value(const CellValue& v) { return built(v); }
JsonValueResult query_result_to_value(const QueryResult& v) { return built(v); }
JsonValueResult statement_result_to_value(const StatementResult& v) { return built(v); }
JsonValueResult table_to_value(const Table& v) { return built(v); }
JsonValueResult column_to_value(const Column& v) { return built(v); }
JsonValueResult foreign_key_to_value(const ForeignKey& v) { return built(v); }
JsonValueResult constraint_to_value(const Constraint& v) { return built(v); }
JsonValueResult index_to_value(const Index& v) { return built(v); }
JsonValueResult database_metadata_to_value(const DatabaseMetadata& v) { return built(v); }
JsonValueResult filter_to_value(const Filter& v) { return built(v); }

}  // namespace lumvex
