#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex {

enum class TableType : std::uint8_t { Table = 0, View = 1 };
std::string_view table_type_text(TableType t) noexcept;  // "table" / "view"

struct Table {
  std::string name;
  TableType table_type = TableType::Table;
  std::optional<std::int64_t> row_count_estimate;
  std::optional<std::int64_t> size_bytes;
  bool operator==(const Table&) const = default;
};

// A table column, a result column, and a column definition for create_table.
struct Column {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool is_primary_key = false;
  bool operator==(const Column&) const = default;
};

enum class ConstraintType : std::uint8_t { PrimaryKey = 0, Unique = 1, Check = 2, ForeignKey = 3 };
std::string_view constraint_type_text(ConstraintType t) noexcept;  // "primary_key", ...

struct Constraint {
  std::string name;
  ConstraintType constraint_type = ConstraintType::PrimaryKey;
  std::vector<std::string> columns;
  bool operator==(const Constraint&) const = default;
};

enum class ReferentialAction : std::uint8_t { NoAction = 0, Restrict = 1, Cascade = 2, SetNull = 3, SetDefault = 4 };
std::string_view referential_action_text(ReferentialAction a) noexcept;  // "NO ACTION", ...

// One referencing column of a foreign key.
struct ForeignKey {
  std::string name;
  std::string column;
  std::string referenced_table;
  std::string referenced_column;
  std::optional<std::string> referenced_schema;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  bool operator==(const ForeignKey&) const = default;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool operator==(const Index&) const = default;
};

enum class TypeCategory : std::uint8_t { Numeric, Text, Binary, Datetime, Boolean, Json, Other };
std::string_view type_category_text(TypeCategory c) noexcept;  // "numeric", ...

struct TypeDefinition {
  std::string id;
  std::string label;
  TypeCategory category = TypeCategory::Other;
  bool has_length = false;
  bool has_precision = false;
  bool operator==(const TypeDefinition&) const = default;
};

struct Capabilities {
  bool supports_schemas = false;
  bool supports_database_switch = false;
  bool supports_create_table = false;
  bool supports_foreign_keys = false;
  bool has_separate_databases_and_schemas = false;
  bool operator==(const Capabilities&) const = default;
};

struct DatabaseMetadata {
  std::string database_type;  // the kind's wire name
  std::vector<TypeDefinition> type_definitions;
  std::vector<std::string> operators;
  Capabilities capabilities;
  bool operator==(const DatabaseMetadata&) const = default;
};

// Fourteen operators; each is written and read as exactly its text. There is no "<>".
enum class FilterOperator : std::uint8_t {
  Eq, Ne, Lt, Gt, Le, Ge, Like, NotLike, ILike, In, NotIn, IsNull, IsNotNull, Between,
};
inline constexpr int kFilterOperatorCount = 14;
std::string_view filter_operator_text(FilterOperator op) noexcept;
std::optional<FilterOperator> parse_filter_operator(std::string_view text) noexcept;

struct Filter {
  std::string column;
  FilterOperator op = FilterOperator::Eq;  // "operator" in JSON
  JsonValue value;                         // unused by IS NULL / IS NOT NULL
  bool operator==(const Filter&) const = default;
};

enum class SortDirection : std::uint8_t { Asc = 0, Desc = 1 };

struct SortSpec {
  std::string column;
  SortDirection direction = SortDirection::Asc;
  bool operator==(const SortSpec&) const = default;
};

// The page of rows asked for by the table data view.
struct TablePageQuery {
  std::uint32_t page = 1;  // counted from 1
  std::uint32_t page_size = 50;
  std::vector<SortSpec> sort;
  std::vector<Filter> filters;
  bool operator==(const TablePageQuery&) const = default;
};

// The row key of update_row / delete_row. Drivers accept only the composite form.
struct PrimaryKeyValue {
  struct Single {
    CellValue value;
    bool operator==(const Single&) const = default;
  };
  using Composite = std::vector<std::pair<std::string, CellValue>>;
  std::variant<Single, Composite> v;
  bool operator==(const PrimaryKeyValue&) const = default;
};

// A row to insert or the changes of an update: column name to JSON value, in the order received.
using RowValues = JsonValue::Object;

}  // namespace lumvex
