#pragma once
// JSON forms of the catalogue, metadata and query-result records (output only).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/core/vault_record_type.hpp"

namespace lumvex {

// Token counts an AI provider reported; a count it did not report is written as null.
struct TokenUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool operator==(const TokenUsage&) const = default;
};

struct AutocompleteSuggestions {
  std::vector<std::string> tables;
  std::vector<std::string> columns;
  bool operator==(const AutocompleteSuggestions&) const = default;
};

struct GraphColumn {
  std::string name;
  std::string data_type;
  bool is_primary_key = false;
  bool is_foreign_key = false;
  bool operator==(const GraphColumn&) const = default;
};
struct GraphNode {
  std::string id;
  std::string name;
  std::vector<GraphColumn> columns;
  std::optional<std::int64_t> row_count;
  bool operator==(const GraphNode&) const = default;
};
struct GraphEdge {
  std::string id;
  std::string source;
  std::string target;
  std::string source_column;
  std::string target_column;
  std::string label;
  bool operator==(const GraphEdge&) const = default;
};
struct GraphData {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  bool operator==(const GraphData&) const = default;
};

struct SharedFolderInfo {
  std::string folder_uid;
  std::string name;
  bool is_lumvex_drive = false;
  bool operator==(const SharedFolderInfo&) const = default;
};
struct SyncReport {
  std::uint64_t pushed = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::vector<std::string> errors;
  bool operator==(const SyncReport&) const = default;
};
struct StorageVaultSummary {
  std::string vault_id;
  std::string vault_name;
  std::string folder_uid;
  VaultRecordType record_type_default = VaultRecordType::PamDatabase;
  std::optional<SyncReport> last_sync_report;  // left out when absent
  bool operator==(const StorageVaultSummary&) const = default;
};
struct FactoryResetReport {
  bool master_key_deleted = false;
  bool secrets_file_deleted = false;
  std::uint64_t files_removed = 0;
  std::uint64_t legacy_keychain_entries_deleted = 0;
  std::uint64_t extra_paths_wiped = 0;
  std::vector<std::string> errors;
  bool operator==(const FactoryResetReport&) const = default;
};

void json_write(JsonWriter& w, const TokenUsage& v);
void json_write(JsonWriter& w, const AutocompleteSuggestions& v);
void json_write(JsonWriter& w, const GraphColumn& v);
void json_write(JsonWriter& w, const GraphNode& v);
void json_write(JsonWriter& w, const GraphEdge& v);
void json_write(JsonWriter& w, const GraphData& v);
void json_write(JsonWriter& w, const SharedFolderInfo& v);
void json_write(JsonWriter& w, const SyncReport& v);
void json_write(JsonWriter& w, const StorageVaultSummary& v);
void json_write(JsonWriter& w, const FactoryResetReport& v);

// The texts of result cells for the performance monitor's row mappers: Null "", floats in
// plain positional form without a fraction for whole numbers, bytes as "0x" + upper hex.
std::string perf_cell_text(const CellValue& v);
std::vector<std::vector<std::string>> perf_row_to_strings(const ResultRows& rows);

// The sites the open-URL route may open: a host matches an entry or any subdomain of it.
inline constexpr std::array<std::string_view, 3> kOpenUrlAllowedDomains = {"oracle.com", "lumvexdb.com",
                                                                          "docs.lumvexdb.com"};
bool host_in_allow_list(std::string_view lowercase_host,
                        std::span<const std::string_view> allow_list = kOpenUrlAllowedDomains) noexcept;

void json_write(JsonWriter& w, const Table& v);
void json_write(JsonWriter& w, const Column& v);
void json_write(JsonWriter& w, const ForeignKey& v);
void json_write(JsonWriter& w, const Constraint& v);
void json_write(JsonWriter& w, const Index& v);
void json_write(JsonWriter& w, const TypeDefinition& v);
void json_write(JsonWriter& w, const Capabilities& v);
void json_write(JsonWriter& w, const DatabaseMetadata& v);
void json_write(JsonWriter& w, const CellValue& v);  // Bytes as an array of 0..255
void json_write(JsonWriter& w, const Row& v);
void json_write(JsonWriter& w, const QueryResult& v);      // five members, no "type"
void json_write(JsonWriter& w, const StatementResult& v);  // "type":"rows"/"affected" first
// The five QueryResult members into an object the caller has opened.
void write_query_result_members(JsonWriter& w, const QueryResult& v);

// Lists of records as JSON arrays.
template <class T>
void json_write_list(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& i : items) json_write(w, i);
  w.end_array();
}

std::string write_query_result_json(const QueryResult& v);
std::string write_statement_result_json(const StatementResult& v);
// {"data": v} as compact text, the same bytes as writing {"data": statement_result_to_value(v)},
// written once into the returned string. Each row is released as soon as it is written, so
// a big result is not held twice.
std::string take_statement_data_json(StatementResult&& v);
// The same text in pieces, to be sent in order: the rows' own blocks are handed over as
// they are, so a big result is never copied into one string.
struct JsonPieces {
  std::string head;
  std::vector<std::string> tail;
  std::size_t size() const noexcept;
  std::string joined() const;
};
JsonPieces take_statement_data_pieces(StatementResult&& v);

// The records as JSON values, built directly (no text round trip); an error is the value
// builder's, never a null value.
using JsonValueResult = std::expected<JsonValue, JsonError>;
JsonValueResult cell_value_to_value(const CellValue& v);
JsonValueResult query_result_to_value(const QueryResult& v);
JsonValueResult statement_result_to_value(const StatementResult& v);
JsonValueResult table_to_value(const Table& v);
JsonValueResult column_to_value(const Column& v);
JsonValueResult foreign_key_to_value(const ForeignKey& v);
JsonValueResult constraint_to_value(const Constraint& v);
JsonValueResult index_to_value(const Index& v);
JsonValueResult database_metadata_to_value(const DatabaseMetadata& v);
JsonValueResult filter_to_value(const Filter& v);

template <class T>
JsonValueResult list_to_value(const std::vector<T>& items) {
  return build_json_value([&](JsonWriter& w) { json_write_list(w, items); });
}

}  // namespace lumvex
