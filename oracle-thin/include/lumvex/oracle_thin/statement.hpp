#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

enum class StatementKind : std::uint8_t { Unknown = 0, Query = 1, Dml = 2, Ddl = 3, PlSql = 4 };

struct BindPlaceholder {
  std::string name;
  bool is_return = false;
  bool operator==(const BindPlaceholder&) const = default;
};

struct ThinStatement {
  std::string sql;
  Bytes sql_bytes;
  std::vector<BindPlaceholder> binds;
  std::vector<ColumnInfo> columns;
  std::uint16_t cursor_id = 0;
  bool executed = false;
  bool requires_full_execute = false;
  bool requires_define = false;
  bool skip_fetch = false;
  bool returning_into = false;
  StatementKind kind = StatementKind::Unknown;
};

// Copies the text and classifies it; never fails.
ThinStatement new_thin_statement(std::string sql);
void parse_statement_text(ThinStatement& s);
void statement_set_columns(ThinStatement& s, std::vector<ColumnInfo> columns);

// The response carries columns whose values come only through a define request.
bool needs_define(const std::vector<ColumnInfo>& columns);
// The copy a define request is built from: CLOB/NCLOB read as LONG and BLOB as LONG RAW so
// their contents arrive inline, fetch kept on.
ThinStatement define_copy(const ThinStatement& s, std::vector<ColumnInfo> columns, std::uint16_t cursor_id);

}  // namespace lumvex::oracle_thin
