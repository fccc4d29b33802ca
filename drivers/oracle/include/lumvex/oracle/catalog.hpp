#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"

// The dictionary statements both Oracle modes send, and the one mapping of their rows.
namespace lumvex::oracle {

inline constexpr std::string_view kOracleSchemaListSql =
    "SELECT username FROM all_users WHERE oracle_maintained = 'N' AND username NOT LIKE 'OPS$%' AND username NOT IN "
    "('PDBADMIN') ORDER BY username";

// Segment sizes exist only for the login's own tables, so the join is limited to them; without
// that, another schema's table would show the login's same-named table's size.
// Thick binds the owner once (":1" twice); thin numbers the second occurrence ":2" and binds it twice.
inline constexpr std::string_view kOracleTableListThickSql =
    "SELECT t.table_name, 'TABLE' AS table_type, t.num_rows, s.bytes AS size_bytes FROM all_tables t LEFT JOIN "
    "user_segments s ON t.table_name = s.segment_name AND s.segment_type = 'TABLE' AND t.owner = USER WHERE t.owner "
    "= :1 UNION ALL SELECT view_name, 'VIEW', NULL, NULL FROM all_views WHERE owner = :1 ORDER BY 1";
inline constexpr std::string_view kOracleTableListThinSql =
    "SELECT t.table_name, 'TABLE' AS table_type, t.num_rows, s.bytes AS size_bytes FROM all_tables t LEFT JOIN "
    "user_segments s ON t.table_name = s.segment_name AND s.segment_type = 'TABLE' AND t.owner = USER WHERE t.owner "
    "= :1 UNION ALL SELECT view_name, 'VIEW', NULL, NULL FROM all_views WHERE owner = :2 ORDER BY 1";

// Thick: columns, defaults and the key flag in one statement (owner, table, each bound at both places).
inline constexpr std::string_view kOracleColumnWithKeySql =
    "SELECT c.column_name, c.data_type, c.nullable, c.data_default, CASE WHEN cc.column_name IS NOT NULL THEN 1 ELSE "
    "0 END AS is_pk FROM all_tab_columns c LEFT JOIN ( SELECT cc2.column_name FROM all_constraints con JOIN "
    "all_cons_columns cc2 ON con.constraint_name = cc2.constraint_name AND con.owner = cc2.owner WHERE "
    "con.constraint_type = 'P' AND con.owner = :1 AND con.table_name = :2 ) cc ON cc.column_name = c.column_name "
    "WHERE c.owner = :1 AND c.table_name = :2 ORDER BY c.column_id";
// Thin: columns and key columns apart, joined by the driver.
inline constexpr std::string_view kOracleColumnSql =
    "SELECT column_name, data_type, nullable FROM all_tab_columns WHERE owner = :1 AND table_name = :2 ORDER BY "
    "column_id";
inline constexpr std::string_view kOraclePrimaryKeyColumnSql =
    "SELECT cc.column_name FROM all_constraints con JOIN all_cons_columns cc ON con.constraint_name = "
    "cc.constraint_name AND con.owner = cc.owner WHERE con.constraint_type = 'P' AND con.owner = :1 AND "
    "con.table_name = :2";

inline constexpr std::string_view kOracleIndexSql =
    "SELECT i.index_name, i.uniqueness, LISTAGG(ic.column_name, ',') WITHIN GROUP (ORDER BY ic.column_position) AS "
    "cols FROM all_indexes i JOIN all_ind_columns ic ON i.index_name = ic.index_name AND i.owner = ic.index_owner "
    "WHERE i.owner = :1 AND i.table_name = :2 GROUP BY i.index_name, i.uniqueness";
inline constexpr std::string_view kOracleConstraintSql =
    "SELECT c.constraint_name, c.constraint_type, LISTAGG(cc.column_name, ',') WITHIN GROUP (ORDER BY cc.position) "
    "AS cols FROM all_constraints c JOIN all_cons_columns cc ON c.constraint_name = cc.constraint_name AND c.owner = "
    "cc.owner WHERE c.owner = :1 AND c.table_name = :2 AND c.constraint_type IN ('P', 'U', 'R', 'C') GROUP BY "
    "c.constraint_name, c.constraint_type";
inline constexpr std::string_view kOracleForeignKeySql =
    "SELECT c.constraint_name, cc.column_name, r.table_name AS referenced_table, rc.column_name AS referenced_column, "
    "r.owner AS referenced_schema, c.delete_rule AS on_delete FROM all_constraints c JOIN all_cons_columns cc ON "
    "c.constraint_name = cc.constraint_name AND c.owner = cc.owner JOIN all_constraints r ON c.r_constraint_name = "
    "r.constraint_name AND c.r_owner = r.owner JOIN all_cons_columns rc ON r.constraint_name = rc.constraint_name "
    "AND r.owner = rc.owner AND cc.position = rc.position WHERE c.constraint_type = 'R' AND c.owner = :1 AND "
    "c.table_name = :2 ORDER BY c.constraint_name, cc.position";
inline constexpr std::string_view kOracleViewTextSql = "SELECT TEXT FROM ALL_VIEWS WHERE OWNER = :1 AND VIEW_NAME = :2";

// Session settings of the metadata package, run in this order before every DDL read; failures ignored.
inline constexpr std::array<std::string_view, 5> kOracleDdlTransformSql = {
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'STORAGE', false); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SEGMENT_ATTRIBUTES', false); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'TABLESPACE', false); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'PRETTY', true); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SQLTERMINATOR', true); END;",
};
// :1 the table name, :2 the owner.
inline constexpr std::string_view kOracleDdlSql = "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM dual";
inline constexpr std::string_view kOraclePingSql = "SELECT 1 FROM DUAL";


// "CREATE VIEW \"owner\".\"name\" AS\n" + text; the names as stored, so the text names this view.
std::string oracle_view_definition(std::string_view owner, std::string_view view, std::string_view text);
// The DDL text trimmed of Unicode white space at both ends.
std::string oracle_trim_ddl(std::string_view text);

// One catalogue row as a mode reads it. A failed read (NULL, missing column, no conversion)
// carries its failure text; required columns turn it into the operation's error.
class OracleCatalogRow {
 public:
  virtual ~OracleCatalogRow() = default;
  virtual std::expected<std::string, std::string> text(std::size_t index) const = 0;
  virtual std::expected<std::int64_t, std::string> int64(std::size_t index) const = 0;
};

// Row mappings shared by both modes; the error is the failed read's text.
std::expected<std::string, std::string> map_oracle_schema_row(const OracleCatalogRow& row);
std::expected<Table, std::string> map_oracle_table_row(const OracleCatalogRow& row);
// column_name, data_type, nullable, data_default, is_pk (thick).
std::expected<Column, std::string> map_oracle_column_with_key_row(const OracleCatalogRow& row);
// column_name, data_type, nullable (thin); the key flag comes from the key column set.
std::expected<Column, std::string> map_oracle_column_row(const OracleCatalogRow& row,
                                                         const std::vector<std::string>& key_columns);
std::expected<Index, std::string> map_oracle_index_row(const OracleCatalogRow& row);
std::expected<Constraint, std::string> map_oracle_constraint_row(const OracleCatalogRow& row);
std::expected<ForeignKey, std::string> map_oracle_foreign_key_row(const OracleCatalogRow& row);

// "P", "U", "R" give primary key, unique, foreign key; anything else is a check.
ConstraintType oracle_constraint_type(std::string_view letter);

}  // namespace lumvex::oracle
