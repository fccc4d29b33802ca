/*
 * Classifies SQL text by whether it writes, changes the session, or calls functions it cannot
 * vouch for, using word lists per engine instead of a full parser. read_text lexes the text once
 * for each dialect that dialects_for returns, splits the tokens at semicolons and runs
 * statement_effects on each statement. merge ORs the flags of those statements, plus the lexer's
 * uncertainty, into one SqlEffects per reading. sql_effects ORs the readings again, so a flag set
 * under any dialect counts, and reads_only is true only when all three flags stay clear. The name
 * sets are built once, on first use, from the constant arrays below.
 */
#include "lumvex/core/sql_effects.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <unordered_set>

namespace lumvex::sql {
namespace {

using Names = std::span<const std::string_view>;

// Linear scan with an exact, case-sensitive match, so every caller passes an upper-case word to
// compare with the upper-case lists.
bool in(Names list, std::string_view w) { return std::find(list.begin(), list.end(), w) != list.end(); }

// Statements that only read (or, for SET, RESET and USE, only change the session).
constexpr std::string_view kReadingLeads[] = {"SELECT", "SHOW", "EXPLAIN", "DESCRIBE", "DESC", "PRAGMA", "VALUES",
                                 "TABLE",  "SET",  "RESET",   "USE",      "WITH"};
// restricted_setting matches these against the text after SET or RESET, both as written and after
// a leading SESSION or LOCAL is stripped.
constexpr std::string_view kRestrictedSetTargets[] = {"PASSWORD", "DEFAULT ROLE", "ROLE", "SESSION AUTHORIZATION"};
// An unquoted word from this list anywhere in a statement sets writes, except REPLACE followed by
// "(", which is taken as the string function.
constexpr std::string_view kWriteWords[] = {"INSERT", "UPDATE", "DELETE", "DROP",   "ALTER", "TRUNCATE", "MERGE",  "REPLACE",
                               "CREATE", "RENAME", "GRANT",  "REVOKE", "CALL",  "EXEC",     "EXECUTE"};
// T-SQL starts a statement without a ";": these words begin one that writes or changes state.
constexpr std::string_view kTsqlStatementWords[] = {
    "BACKUP", "RESTORE", "BULK",    "DBCC",   "KILL",    "SHUTDOWN", "RECONFIGURE", "CHECKPOINT", "DENY",
    "BEGIN",  "COMMIT",  "ROLLBACK", "SAVE",  "DISABLE", "ENABLE",   "SETUSER",     "REVERT",     "UPDATETEXT",
    "WRITETEXT", "SEND", "RECEIVE", "MOVE",   "ADD",     "DUMP",     "LOAD"};
// PRAGMA forms with an argument that only read.
constexpr std::string_view kReadingPragmas[] = {"TABLE_INFO",  "TABLE_XINFO", "TABLE_LIST",       "INDEX_INFO",
                                   "INDEX_XINFO", "INDEX_LIST",  "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK",
                                   "INTEGRITY_CHECK", "QUICK_CHECK"};

// Routines that change something outside the statement's own result on whichever engine has
// them (files, processes, remote data, large objects, jobs). Sleeps and reads are left to the
// agent's own side-channel check.
constexpr std::string_view kWritingRoutines[] = {"PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND", "LO_EXPORT", "LO_IMPORT", "LO_PUT",
                                    "DBLINK_EXEC", "DBLINK", "XP_CMDSHELL", "SP_OACREATE", "SP_OAMETHOD",
                                    // Changes settings as SET does, but its arguments are literals
                                    // whose names the word rules cannot see (the role, read-write).
                                    "SET_CONFIG"};
// Matched against "QUALIFIER.NAME", built from the word before a "." and the word after it, so the
// same name with another qualifier or none does not match.
constexpr std::string_view kWritingPackageRoutines[] = {"UTL_FILE.PUT_LINE", "UTL_FILE.FOPEN", "DBMS_PIPE.RECEIVE_MESSAGE",
                                           "DBMS_SCHEDULER.CREATE_JOB"};

// Each engine's own functions that write behind a SELECT, many of them even inside a read-only
// transaction: sequences, replication slots, large objects, signals to other sessions or the
// server, files, remote links.
constexpr std::string_view kPostgresWriting[] = {
    "NEXTVAL", "SETVAL",
    "PG_CREATE_LOGICAL_REPLICATION_SLOT", "PG_CREATE_PHYSICAL_REPLICATION_SLOT", "PG_DROP_REPLICATION_SLOT",
    "PG_COPY_LOGICAL_REPLICATION_SLOT", "PG_COPY_PHYSICAL_REPLICATION_SLOT", "PG_REPLICATION_SLOT_ADVANCE",
    "PG_LOGICAL_SLOT_GET_CHANGES", "PG_LOGICAL_SLOT_GET_BINARY_CHANGES", "PG_LOGICAL_EMIT_MESSAGE",
    "PG_REPLICATION_ORIGIN_CREATE", "PG_REPLICATION_ORIGIN_DROP", "PG_REPLICATION_ORIGIN_ADVANCE",
    "PG_REPLICATION_ORIGIN_SESSION_SETUP", "PG_REPLICATION_ORIGIN_SESSION_RESET", "PG_REPLICATION_ORIGIN_XACT_SETUP",
    "LO_UNLINK", "LOWRITE", "LO_CREATE", "LO_CREAT", "LO_FROM_BYTEA", "LO_TRUNCATE", "LO_TRUNCATE64", "LO_OPEN",
    "PG_RELOAD_CONF", "PG_ROTATE_LOGFILE", "PG_PROMOTE", "PG_SWITCH_WAL", "PG_CREATE_RESTORE_POINT",
    "PG_BACKUP_START", "PG_BACKUP_STOP", "PG_START_BACKUP", "PG_STOP_BACKUP", "PG_WAL_REPLAY_PAUSE",
    "PG_WAL_REPLAY_RESUME", "PG_LOG_BACKEND_MEMORY_CONTEXTS", "PG_STAT_RESET", "PG_STAT_RESET_SHARED",
    "PG_STAT_RESET_SINGLE_TABLE_COUNTERS", "PG_STAT_RESET_SINGLE_FUNCTION_COUNTERS", "PG_STAT_RESET_SLRU",
    "PG_STAT_RESET_REPLICATION_SLOT", "PG_STAT_RESET_SUBSCRIPTION_STATS", "PG_STAT_STATEMENTS_RESET",
    "PG_FILE_WRITE", "PG_FILE_RENAME", "PG_FILE_UNLINK", "PG_FILE_SYNC", "PG_NOTIFY",
    "PG_IMPORT_SYSTEM_COLLATIONS", "DBLINK_CONNECT", "DBLINK_CONNECT_U", "DBLINK_OPEN", "DBLINK_FETCH",
    "DBLINK_CLOSE", "DBLINK_SEND_QUERY", "DBLINK_DISCONNECT", "DBLINK_CANCEL_QUERY"};
constexpr std::string_view kMysqlWriting[] = {"NEXTVAL", "SETVAL", "SYS_EXEC", "SYS_EVAL"};
constexpr std::string_view kMssqlWriting[] = {"OPENQUERY", "OPENROWSET", "OPENDATASOURCE"};
constexpr std::string_view kOracleWriting[] = {"NEXTVAL"};
constexpr std::string_view kSqliteWriting[] = {"LOAD_EXTENSION"};

// Functions that hold or drop locks for the rest of the session.
constexpr std::string_view kPostgresSession[] = {"PG_ADVISORY_LOCK",          "PG_ADVISORY_LOCK_SHARED",
                                    "PG_TRY_ADVISORY_LOCK",      "PG_TRY_ADVISORY_LOCK_SHARED",
                                    "PG_ADVISORY_UNLOCK",        "PG_ADVISORY_UNLOCK_SHARED",
                                    "PG_ADVISORY_UNLOCK_ALL"};
// These set changes_session, not writes, wherever the name appears in a MySQL statement.
constexpr std::string_view kMysqlSession[] = {"GET_LOCK", "RELEASE_LOCK", "RELEASE_ALL_LOCKS"};

// Words after which "(" opens a list, a subquery or a clause, not a call.
constexpr std::string_view kBeforeParenthesis[] = {
    "SELECT", "FROM",  "JOIN",      "ON",       "WHERE",  "AND",    "OR",     "NOT",       "IN",       "EXISTS",
    "ANY",    "ALL",   "SOME",      "AS",       "VALUES", "USING",  "LATERAL", "UNION",    "INTERSECT", "EXCEPT",
    "MINUS",  "BETWEEN", "CASE",    "WHEN",     "THEN",   "ELSE",   "END",    "IS",        "BY",       "OVER",
    "WITH",   "ROW",   "ROWS",      "ARRAY",    "LIMIT",  "OFFSET", "HAVING", "DISTINCT",  "MATERIALIZED",
    "RECURSIVE", "FILTER", "GROUP", "SETS",     "TOP",    "OPTION", "INTERVAL", "LIKE",    "ILIKE",    "TO",
    "ESCAPE", "RETURNING", "INDEX", "KEY",      "PARTITION", "COLUMNS", "PIVOT", "UNPIVOT", "FOR",     "MATCH",
    "AGAINST", "TABLESAMPLE", "REPEATABLE", "FETCH", "FIRST", "NEXT",  "WINDOW", "PRIOR",   "LIKE_REGEX",
    "KEEP",   "SAMPLE", "PATH",     "ROOT"};

// Built-in functions known to only read. A name outside these lists may still only read,
// but nothing here can tell.
constexpr std::string_view kReadingCommon[] = {
    // aggregates and windows
    "COUNT", "SUM", "AVG", "MIN", "MAX", "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "VARIANCE", "VAR_POP", "VAR_SAMP",
    "BIT_AND", "BIT_OR", "BIT_XOR", "BOOL_AND", "BOOL_OR", "EVERY", "ARRAY_AGG", "STRING_AGG", "GROUP_CONCAT",
    "LISTAGG", "PERCENTILE_CONT", "PERCENTILE_DISC", "MODE", "MEDIAN", "CORR", "COVAR_POP", "COVAR_SAMP",
    "GROUPING", "ROLLUP", "CUBE", "ANY_VALUE", "ROW_NUMBER", "RANK", "DENSE_RANK", "PERCENT_RANK", "CUME_DIST",
    "NTILE", "LAG", "LEAD", "FIRST_VALUE", "LAST_VALUE", "NTH_VALUE",
    // conditions and conversions
    "COALESCE", "NULLIF", "GREATEST", "LEAST", "IFNULL", "NVL", "NVL2", "DECODE", "IIF", "ISNULL", "IF", "CHOOSE",
    "CAST", "CONVERT", "TRY_CAST", "TRY_CONVERT",
    // text
    "LENGTH", "CHAR_LENGTH", "CHARACTER_LENGTH", "OCTET_LENGTH", "BIT_LENGTH", "LOWER", "UPPER", "INITCAP", "TRIM",
    "LTRIM", "RTRIM", "BTRIM", "SUBSTRING", "SUBSTR", "LEFT", "RIGHT", "LPAD", "RPAD", "REPLACE", "TRANSLATE",
    "POSITION", "STRPOS", "INSTR", "LOCATE", "CONCAT", "CONCAT_WS", "REVERSE", "REPEAT", "SPLIT_PART", "FORMAT",
    "ASCII", "CHR", "CHAR", "OVERLAY", "MD5", "SHA1", "SHA2", "REGEXP_REPLACE", "REGEXP_LIKE", "REGEXP_SUBSTR",
    "REGEXP_INSTR", "REGEXP_COUNT", "SOUNDEX", "HEX", "UNHEX", "LCASE", "UCASE", "MID", "SPACE",
    // numbers
    "ABS", "CEIL", "CEILING", "FLOOR", "ROUND", "TRUNC", "MOD", "POWER", "POW", "SQRT", "CBRT", "EXP", "LN", "LOG",
    "LOG10", "LOG2", "SIGN", "PI", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN", "ATAN2", "COT", "DEGREES",
    "RADIANS", "DIV", "WIDTH_BUCKET", "RANDOM", "RAND", "SQUARE",
    // dates and times
    "NOW", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP", "EXTRACT", "DATE",
    "TIME", "DATETIME", "TIMESTAMP", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "TO_CHAR", "TO_DATE",
    "TO_TIMESTAMP", "TO_NUMBER", "DATE_TRUNC", "DATE_PART", "DATEADD", "DATEDIFF", "DATEPART", "DATENAME",
    "ADD_MONTHS", "MONTHS_BETWEEN", "LAST_DAY", "NEXT_DAY",
    // JSON
    "JSON_OBJECT", "JSON_ARRAY", "JSON_VALUE", "JSON_QUERY", "JSON_TABLE", "JSON_EXTRACT", "JSON_ARRAYAGG",
    "JSON_OBJECTAGG", "JSON_EXISTS",
    // types with a size or precision
    "NUMERIC", "DECIMAL", "DEC", "VARCHAR", "NVARCHAR", "NCHAR", "CHARACTER", "VARYING", "FLOAT", "REAL", "BIT",
    "VARBIT", "BINARY", "VARBINARY", "TIMESTAMPTZ", "TIMETZ", "DATETIME2", "DATETIMEOFFSET", "NUMBER",
    "VARCHAR2", "NVARCHAR2", "RAW", "INT", "INTEGER", "SMALLINT", "BIGINT", "TINYINT", "MEDIUMINT"};
// reading_functions joins each engine list with kReadingCommon; a name in both lists is stored
// once in the resulting set.
constexpr std::string_view kReadingPostgres[] = {
    "AGE", "CLOCK_TIMESTAMP", "STATEMENT_TIMESTAMP", "TRANSACTION_TIMESTAMP", "TIMEOFDAY", "DATE_BIN",
    "MAKE_DATE", "MAKE_TIME", "MAKE_TIMESTAMP", "MAKE_TIMESTAMPTZ", "MAKE_INTERVAL", "JUSTIFY_DAYS",
    "JUSTIFY_HOURS", "JUSTIFY_INTERVAL", "ISFINITE", "TIMEZONE", "QUOTE_IDENT", "QUOTE_LITERAL", "QUOTE_NULLABLE",
    "ENCODE", "TO_HEX", "REGEXP_MATCH", "REGEXP_MATCHES", "REGEXP_SPLIT_TO_ARRAY", "REGEXP_SPLIT_TO_TABLE",
    "STARTS_WITH", "SHA224", "SHA256", "SHA384", "SHA512", "GEN_RANDOM_UUID", "STRING_TO_ARRAY",
    "ARRAY_TO_STRING", "UNNEST", "ARRAY_LENGTH", "ARRAY_UPPER", "ARRAY_LOWER", "ARRAY_DIMS", "ARRAY_NDIMS",
    "CARDINALITY", "ARRAY_POSITION", "ARRAY_POSITIONS", "ARRAY_APPEND", "ARRAY_PREPEND", "ARRAY_CAT",
    "ARRAY_REMOVE", "ARRAY_REPLACE", "GENERATE_SERIES", "GENERATE_SUBSCRIPTS", "NUM_NULLS", "NUM_NONNULLS",
    "JSON_AGG", "JSONB_AGG", "JSON_OBJECT_AGG", "JSONB_OBJECT_AGG", "JSON_BUILD_OBJECT", "JSONB_BUILD_OBJECT",
    "JSON_BUILD_ARRAY", "JSONB_BUILD_ARRAY", "TO_JSON", "TO_JSONB", "ROW_TO_JSON", "ARRAY_TO_JSON",
    "JSON_EXTRACT_PATH", "JSONB_EXTRACT_PATH", "JSON_EXTRACT_PATH_TEXT", "JSONB_EXTRACT_PATH_TEXT", "JSON_EACH",
    "JSONB_EACH", "JSON_EACH_TEXT", "JSONB_EACH_TEXT", "JSON_ARRAY_ELEMENTS", "JSONB_ARRAY_ELEMENTS",
    "JSON_ARRAY_ELEMENTS_TEXT", "JSONB_ARRAY_ELEMENTS_TEXT", "JSON_ARRAY_LENGTH", "JSONB_ARRAY_LENGTH",
    "JSON_TYPEOF", "JSONB_TYPEOF", "JSON_OBJECT_KEYS", "JSONB_OBJECT_KEYS", "JSONB_SET", "JSONB_INSERT",
    "JSONB_PRETTY", "JSONB_STRIP_NULLS", "JSON_STRIP_NULLS", "JSONB_PATH_QUERY", "JSONB_PATH_EXISTS",
    "JSONB_PATH_MATCH", "JSONB_PATH_QUERY_ARRAY", "JSONB_PATH_QUERY_FIRST", "JSON_POPULATE_RECORD",
    "JSONB_POPULATE_RECORD", "JSON_TO_RECORD", "JSONB_TO_RECORD", "JSON_TO_RECORDSET", "JSONB_TO_RECORDSET",
    "CURRENT_SCHEMA", "CURRENT_SCHEMAS", "CURRENT_USER", "SESSION_USER", "CURRENT_DATABASE", "CURRENT_CATALOG",
    "CURRENT_SETTING", "VERSION", "CURRVAL", "LASTVAL", "PG_BACKEND_PID", "PG_POSTMASTER_START_TIME",
    "PG_CONF_LOAD_TIME", "INET_SERVER_ADDR", "INET_SERVER_PORT", "INET_CLIENT_ADDR", "PG_IS_IN_RECOVERY",
    "PG_BLOCKING_PIDS", "PG_SIZE_PRETTY", "PG_SIZE_BYTES", "PG_TOTAL_RELATION_SIZE", "PG_RELATION_SIZE",
    "PG_TABLE_SIZE", "PG_INDEXES_SIZE", "PG_DATABASE_SIZE", "PG_COLUMN_SIZE", "PG_TABLESPACE_SIZE", "PG_TYPEOF",
    "FORMAT_TYPE", "PG_GET_VIEWDEF", "PG_GET_INDEXDEF", "PG_GET_CONSTRAINTDEF", "PG_GET_FUNCTIONDEF",
    "PG_GET_FUNCTION_ARGUMENTS", "PG_GET_FUNCTION_RESULT", "PG_GET_EXPR", "PG_GET_TRIGGERDEF", "PG_GET_RULEDEF",
    "PG_GET_SERIAL_SEQUENCE", "PG_GET_USERBYID", "PG_GET_KEYWORDS", "PG_TABLE_IS_VISIBLE", "PG_TYPE_IS_VISIBLE",
    "PG_FUNCTION_IS_VISIBLE", "PG_ENCODING_TO_CHAR", "PG_CLIENT_ENCODING", "PG_CURRENT_WAL_LSN",
    "PG_LAST_WAL_RECEIVE_LSN", "PG_LAST_WAL_REPLAY_LSN", "PG_WAL_LSN_DIFF", "PG_LISTENING_CHANNELS",
    "OBJ_DESCRIPTION", "COL_DESCRIPTION", "SHOBJ_DESCRIPTION", "HAS_TABLE_PRIVILEGE", "HAS_SCHEMA_PRIVILEGE",
    "HAS_DATABASE_PRIVILEGE", "HAS_COLUMN_PRIVILEGE", "HAS_FUNCTION_PRIVILEGE", "HAS_SEQUENCE_PRIVILEGE",
    "PG_HAS_ROLE", "TO_REGCLASS", "TO_REGTYPE", "TO_REGPROC", "TO_REGNAMESPACE", "TO_REGROLE", "ARRAY_FILL",
    "TO_TSVECTOR", "TO_TSQUERY", "PLAINTO_TSQUERY", "PHRASETO_TSQUERY", "WEBSEARCH_TO_TSQUERY", "TS_RANK",
    "TS_HEADLINE", "HOST", "MASKLEN", "NETMASK", "BROADCAST", "NETWORK", "FAMILY", "LOWER_INC", "UPPER_INC",
    "ISEMPTY", "INT4RANGE", "INT8RANGE", "NUMRANGE", "TSRANGE", "TSTZRANGE", "DATERANGE", "INTERVAL",
    "DOUBLE", "TIMESTAMP", "BPCHAR", "REGR_SLOPE", "REGR_INTERCEPT", "REGR_COUNT", "REGR_R2", "XMLAGG",
    "XMLELEMENT", "XMLFOREST", "XMLATTRIBUTES"};
constexpr std::string_view kReadingMysql[] = {
    "DATABASE", "SCHEMA", "USER", "CURRENT_USER", "SYSTEM_USER", "SESSION_USER", "VERSION", "CONNECTION_ID",
    "LAST_INSERT_ID", "FOUND_ROWS", "ROW_COUNT", "CHARSET", "COLLATION", "UUID", "UUID_SHORT", "INET_ATON",
    "INET_NTOA", "INET6_ATON", "INET6_NTOA", "IS_IPV4", "IS_IPV6", "CRC32", "SHA", "COMPRESS", "UNCOMPRESS",
    "TO_BASE64", "FROM_BASE64", "SUBSTRING_INDEX", "FIELD", "FIND_IN_SET", "ELT", "BIN", "OCT", "CONV",
    "STRCMP", "DATE_FORMAT", "DATE_ADD", "DATE_SUB", "TIMESTAMPDIFF", "TIMESTAMPADD", "ADDDATE", "SUBDATE",
    "ADDTIME", "SUBTIME", "TIMEDIFF", "DAYOFWEEK", "DAYOFMONTH", "DAYOFYEAR", "DAYNAME", "MONTHNAME", "WEEK",
    "WEEKDAY", "WEEKOFYEAR", "YEARWEEK", "QUARTER", "STR_TO_DATE", "UNIX_TIMESTAMP", "FROM_UNIXTIME", "CURDATE",
    "CURTIME", "SYSDATE", "UTC_TIMESTAMP", "UTC_DATE", "UTC_TIME", "CONVERT_TZ", "MAKEDATE", "MAKETIME",
    "PERIOD_ADD", "PERIOD_DIFF", "SEC_TO_TIME", "TIME_TO_SEC", "TO_DAYS", "FROM_DAYS", "TIME_FORMAT",
    "JSON_UNQUOTE", "JSON_CONTAINS", "JSON_CONTAINS_PATH", "JSON_KEYS", "JSON_LENGTH", "JSON_VALID", "JSON_TYPE",
    "JSON_QUOTE", "JSON_SET", "JSON_INSERT", "JSON_REPLACE", "JSON_REMOVE", "JSON_MERGE_PATCH",
    "JSON_MERGE_PRESERVE", "JSON_SEARCH", "JSON_DEPTH", "JSON_PRETTY", "JSON_ARRAY_APPEND", "JSON_OVERLAPS",
    "IS_USED_LOCK", "IS_FREE_LOCK", "LASTVAL", "FORMAT_BYTES", "WEIGHT_STRING", "OCT", "ORD", "QUOTE",
    "REGEXP", "RLIKE"};
constexpr std::string_view kReadingSqlite[] = {
    "TYPEOF", "TOTAL", "TOTAL_CHANGES", "CHANGES", "LAST_INSERT_ROWID", "SQLITE_VERSION", "SQLITE_SOURCE_ID",
    "LIKELIHOOD", "LIKELY", "UNLIKELY", "PRINTF", "QUOTE", "UNICODE", "ZEROBLOB", "RANDOMBLOB", "GLOB", "LIKE",
    "JULIANDAY", "UNIXEPOCH", "STRFTIME", "TIMEDIFF", "JSON", "JSONB", "JSON_ARRAY_LENGTH", "JSON_EACH",
    "JSON_TREE", "JSON_TYPE", "JSON_VALID", "JSON_QUOTE", "JSON_SET", "JSON_INSERT", "JSON_REPLACE",
    "JSON_REMOVE", "JSON_PATCH", "JSON_GROUP_ARRAY", "JSON_GROUP_OBJECT", "JSON_ERROR_POSITION",
    "SQLITE_COMPILEOPTION_USED", "SQLITE_COMPILEOPTION_GET", "PRAGMA_TABLE_INFO", "PRAGMA_TABLE_XINFO",
    "PRAGMA_TABLE_LIST", "PRAGMA_INDEX_LIST", "PRAGMA_INDEX_INFO", "PRAGMA_INDEX_XINFO",
    "PRAGMA_FOREIGN_KEY_LIST", "GENERATE_SERIES"};
constexpr std::string_view kReadingMssql[] = {
    "LEN", "DATALENGTH", "CHARINDEX", "PATINDEX", "STUFF", "STR", "REPLICATE", "DIFFERENCE", "QUOTENAME",
    "UNICODE", "STRING_SPLIT", "GETDATE", "GETUTCDATE", "SYSDATETIME", "SYSUTCDATETIME", "SYSDATETIMEOFFSET",
    "EOMONTH", "DATEFROMPARTS", "DATETIMEFROMPARTS", "DATEDIFF_BIG", "SWITCHOFFSET", "TODATETIMEOFFSET",
    "ISDATE", "ISNUMERIC", "PARSE", "TRY_PARSE", "OBJECT_ID", "OBJECT_NAME", "OBJECT_SCHEMA_NAME",
    "OBJECTPROPERTY", "SCHEMA_NAME", "SCHEMA_ID", "DB_NAME", "DB_ID", "USER_NAME", "USER_ID", "SUSER_NAME",
    "SUSER_SNAME", "HOST_NAME", "APP_NAME", "SERVERPROPERTY", "DATABASEPROPERTYEX", "COL_NAME", "COL_LENGTH",
    "COLUMNPROPERTY", "TYPE_NAME", "TYPE_ID", "SCOPE_IDENTITY", "IDENT_CURRENT", "NEWID", "NEWSEQUENTIALID",
    "ROWCOUNT_BIG", "ERROR_MESSAGE", "ERROR_NUMBER", "CHECKSUM", "BINARY_CHECKSUM", "HASHBYTES", "DECOMPRESS",
    "COMPRESS", "SESSION_CONTEXT", "COUNT_BIG", "STDEV", "STDEVP", "VAR", "VARP", "CHECKSUM_AGG", "OPENJSON",
    "ISJSON", "JSON_MODIFY", "FORMATMESSAGE", "CONCAT_WS", "STRING_ESCAPE", "SQL_VARIANT_PROPERTY", "HAS_DBACCESS",
    "HAS_PERMS_BY_NAME", "IS_MEMBER", "IS_SRVROLEMEMBER", "DATETRUNC", "DATE_BUCKET", "GENERATE_SERIES"};
constexpr std::string_view kReadingOracle[] = {
    "SYS_CONTEXT", "USERENV", "RAWTOHEX", "HEXTORAW", "TO_CLOB", "TO_BLOB", "TO_NCHAR", "TO_NCLOB", "STANDARD_HASH",
    "ORA_HASH", "NUMTODSINTERVAL", "NUMTOYMINTERVAL", "FROM_TZ", "TO_TIMESTAMP_TZ", "TO_DSINTERVAL",
    "TO_YMINTERVAL", "SYS_GUID", "ROWIDTOCHAR", "CHARTOROWID", "BITAND", "REMAINDER", "NANVL", "LNNVL",
    "SYS_EXTRACT_UTC", "SESSIONTIMEZONE", "DBTIMEZONE", "CURRENT_TIMESTAMP", "SYSTIMESTAMP", "TZ_OFFSET",
    "COLLECT", "CAST", "MULTISET", "TABLE", "XMLTYPE", "EMPTY_CLOB", "EMPTY_BLOB", "DUMP", "VSIZE", "NLS_UPPER",
    "NLS_LOWER", "NLS_INITCAP", "NLSSORT", "ASCIISTR", "UNISTR", "COMPOSE", "DECOMPOSE"};

// Only a to z are changed, so every byte of a multibyte UTF-8 character passes through, and a name
// with non-ASCII letters can never match the upper-case lists.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using NameSet = std::unordered_set<std::string_view>;

// The views point into the constexpr arrays, which last for the whole program, so the set stores
// no string copies; a name found in several lists collapses to one entry.
NameSet make_set(std::initializer_list<Names> lists) {
  NameSet out;
  for (const Names& l : lists) out.insert(l.begin(), l.end());
  return out;
}

// Redshift shares the Postgres rules for the system schema and the session lock functions.
bool pg_family(DatabaseType e) { return e == DatabaseType::Postgres || e == DatabaseType::Redshift; }

// Each set is a function-local static built on the first call. The default branch serves Postgres,
// Redshift and any engine not named in the switch with the Postgres set.
const NameSet& reading_functions(DatabaseType engine) {
  static const NameSet pg = make_set({kReadingCommon, kReadingPostgres});
  static const NameSet my = make_set({kReadingCommon, kReadingMysql});
  static const NameSet lite = make_set({kReadingCommon, kReadingSqlite});
  static const NameSet ms = make_set({kReadingCommon, kReadingMssql});
  static const NameSet ora = make_set({kReadingCommon, kReadingOracle});
  switch (engine) {
    case DatabaseType::Mysql: return my;
    case DatabaseType::Sqlite: return lite;
    case DatabaseType::Mssql: return ms;
    case DatabaseType::Oracle: return ora;
    default: return pg;
  }
}

// Built once, like reading_functions. kWritingRoutines is shared by every engine, and the default
// branch again falls back to the Postgres list.
const NameSet& writing_functions(DatabaseType engine) {
  static const NameSet pg = make_set({kWritingRoutines, kPostgresWriting});
  static const NameSet my = make_set({kWritingRoutines, kMysqlWriting});
  static const NameSet lite = make_set({kWritingRoutines, kSqliteWriting});
  static const NameSet ms = make_set({kWritingRoutines, kMssqlWriting});
  static const NameSet ora = make_set({kWritingRoutines, kOracleWriting});
  switch (engine) {
    case DatabaseType::Mysql: return my;
    case DatabaseType::Sqlite: return lite;
    case DatabaseType::Mssql: return ms;
    case DatabaseType::Oracle: return ora;
    default: return pg;
  }
}

// Only the Postgres family and MySQL have session lock functions; every other engine gets the
// empty set, so this lookup never sets changes_session for them.
const NameSet& session_functions(DatabaseType engine) {
  static const NameSet pg = make_set({kPostgresSession});
  static const NameSet my = make_set({kMysqlSession});
  static const NameSet none;
  if (pg_family(engine)) return pg;
  if (engine == DatabaseType::Mysql) return my;
  return none;
}

// The schema whose functions are the engine's own: a call qualified by another may be a
// user's function of the same name.
bool is_system_schema(std::string_view upper_name, DatabaseType engine) {
  // For every engine other than the Postgres family and MSSQL no schema counts, so a qualified
  // call can never be proven there.
  if (pg_family(engine)) return upper_name == "PG_CATALOG";
  if (engine == DatabaseType::Mssql) return upper_name == "SYS";
  return false;
}

// Length of the separator at s[i], or 0: ASCII and Unicode white space and the seven
// punctuation characters the folded form drops.
std::size_t separator_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case '"': case '(': case ')': case ',': case '[': case ']': case '`':
      return 1;
    default:
      break;
  }
  // byte returns 0 past the end of s, so a multibyte sequence cut short at the end fails every
  // test below and yields 0 instead of reading out of range.
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U; };
  // The multibyte branches match whole UTF-8 sequences, and the returned 2 or 3 lets fold_words
  // skip the entire sequence in one step.
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned d = byte(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
  return 0;
}

// Only bytes at or above 0x80 are tested, so this finds a multibyte blank inside a token the lexer
// took as a single word.
bool has_unicode_blank(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (static_cast<unsigned char>(word[i]) >= 0x80 && separator_length(word, i) > 0) return true;
  }
  return false;
}

// These five are the separators that fold_words also drops; render_tokens skips them and leaves a
// pending blank in their place.
bool is_separator_punct(const Token& t) {
  if (t.kind != TokenKind::Punct || t.text.size() != 1) return false;
  const char c = t.text[0];
  return c == '(' || c == ')' || c == ',' || c == '[' || c == ']';
}

bool is_punct(const Token& t, char c) { return t.kind == TokenKind::Punct && t.text.size() == 1 && t.text[0] == c; }

// Strips exactly one character from each end and undoes no escapes; input shorter than two
// characters gives an empty view.
std::string_view quoted_content(std::string_view raw) {
  return raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view{};
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True for an exact match or the keyword followed by a blank, ";" or "=": "ROLE ADMIN" and
// "ROLE=X" match ROLE, but "ROLENAME" does not.
bool matches_keyword(std::string_view text, std::string_view keyword) {
  if (text == keyword) return true;
  if (!starts_with(text, keyword) || text.size() <= keyword.size()) return false;
  const char next = text[keyword.size()];
  return next == ' ' || next == ';' || next == '=';
}

// A SET or RESET that changes more than this session's reading: the role, the password,
// server-wide settings, or the read-only transaction the engine opens turned read-write.
bool restricted_setting(std::string_view n, std::size_t lead_size) {
  // n is render_tokens output, so the lead and one blank are skipped. "SET LOCAL ROLE admin"
  // renders as "SET LOCAL ROLE ADMIN", r is "LOCAL ROLE ADMIN", and r2 is "ROLE ADMIN", which
  // matches ROLE. A bare "SET" leaves r empty, which matches nothing.
  const std::string_view r = n.size() > lead_size + 1 ? n.substr(lead_size + 1) : std::string_view{};
  const std::string_view r1 = starts_with(r, "SESSION ") ? r.substr(8) : r;
  const std::string_view r2 = starts_with(r, "LOCAL ") ? r.substr(6) : r;
  for (auto target : kRestrictedSetTargets) {
    if (matches_keyword(r, target) || matches_keyword(r1, target) || matches_keyword(r2, target)) return true;
  }
  // Server-wide scope counts either as a prefix right after the lead or as an @@GLOBAL. or
  // @@PERSIST variable anywhere in the statement.
  if (starts_with(r, "GLOBAL ") || starts_with(r, "PERSIST ") || starts_with(r, "PERSIST_ONLY ") ||
      contains(n, "@@GLOBAL.") || contains(n, "@@PERSIST")) {
    return true;
  }
  // Searched across the whole rendered text, so naming a read-write transaction mode or either
  // read-only variable at any point makes the SET write.
  return contains(n, "READ WRITE") || contains(n, "TRANSACTION_READ_ONLY") || contains(n, "TX_READ_ONLY");
}

bool pragma_reads(std::span<const Token> st) {
  for (std::size_t k = 1; k < st.size(); ++k) {
    const Token& t = st[k];
    if (is_punct(t, '=')) return false;
    if (is_punct(t, '(')) {
      const Token& name = st[k - 1];
      return (name.kind == TokenKind::Word || name.kind == TokenKind::QuotedIdent) &&
             in(kReadingPragmas, upper_ascii(name.kind == TokenKind::Word ? name.text : quoted_content(name.text)));
    }
  }
  return true;
}

bool next_is_open_paren(std::span<const Token> st, std::size_t k) { return k + 1 < st.size() && is_punct(st[k + 1], '('); }

// A call the reading lists vouch for: an unquoted name of the engine's own, unqualified or
// qualified by its system schema.
bool proven_call(std::span<const Token> st, std::size_t k, DatabaseType engine) {
  // A quoted name is never proven, so every quoted call not taken as a column list counts as
  // unproven.
  if (st[k].kind != TokenKind::Word) return false;
  // A qualifier sits two tokens back, before the "."; a quoted qualifier or any schema other than
  // the engine's own rejects the call.
  if (k >= 2 && is_punct(st[k - 1], '.')) {
    const Token& q = st[k - 2];
    if (q.kind != TokenKind::Word || !is_system_schema(upper_ascii(q.text), engine)) return false;
  }
  return reading_functions(engine).contains(upper_ascii(st[k].text));
}

// For each "(" the index of its ")" (or the end): one pass, so a long text stays linear.
std::vector<std::size_t> closing_parentheses(std::span<const Token> st) {
  // Every entry starts at st.size(), which stays for unmatched "(" and for tokens that are not
  // "(". For "f ( a ( b ) )", close[1] is 6 and close[3] is 5. A ")" with no open "(" is ignored.
  std::vector<std::size_t> close(st.size(), st.size());
  std::vector<std::size_t> open;
  for (std::size_t k = 0; k < st.size(); ++k) {
    if (is_punct(st[k], '(')) {
      open.push_back(k);
    } else if (is_punct(st[k], ')') && !open.empty()) {
      close[open.back()] = k;
      open.pop_back();
    }
  }
  return close;
}

bool is_word(const Token& t, std::string_view upper) {
  // The length test comes first, so most mismatches are rejected without building an upper-case
  // copy.
  return t.kind == TokenKind::Word && t.text.size() == upper.size() && upper_ascii(t.text) == upper;
}

// The lead word settles most statements; the token walk after it can only set flags, never clear
// them.
SqlEffects statement_effects(std::span<const Token> st, DatabaseType engine) {
  SqlEffects e;
  if (st.empty()) return e;
  // A parenthesised query: "(SELECT 1) UNION (SELECT 2)".
  std::size_t first = 0;
  while (first < st.size() && is_punct(st[first], '(')) ++first;
  // An empty statement, or one that starts with something other than a word (such as a string), is
  // counted as writing.
  if (first == st.size() || st[first].kind != TokenKind::Word) {
    e.writes = true;
    return e;
  }
  // The skipped "(" tokens are dropped, so their ")" tokens later meet depth 0 and are ignored by
  // the depth > 0 guard.
  if (first > 0) st = st.subspan(first);
  const std::string lead = upper_ascii(st[0].text);
  // Any lead outside kReadingLeads, including one unknown to these lists, counts as writing and
  // ends the check.
  if (!in(kReadingLeads, lead)) {
    e.writes = true;
    return e;
  }
  if (lead == "SET" || lead == "RESET") {
    // Every SET and RESET changes the session; only a restricted setting also counts as writing.
    if (restricted_setting(render_tokens(st), lead.size())) e.writes = true;
    e.changes_session = true;
  }
  if (lead == "USE") e.changes_session = true;
  if (lead == "PRAGMA" && !pragma_reads(st)) e.writes = true;
  const NameSet& writing = writing_functions(engine);
  const NameSet& session = session_functions(engine);
  // Computed once per statement, so the CTE test below finds the ")" of any "(" in constant time.
  const std::vector<std::size_t> close = closing_parentheses(st);
  // Before the main query of a WITH, "name (columns) AS (" names a common table expression.
  bool cte_list = lead == "WITH";
  // Counts the "(" still open at the current token, including a "(" on the token itself.
  std::size_t depth = 0;
  std::string previous;  // the name before, upper case; empty after anything else
  for (std::size_t k = 0; k < st.size(); ++k) {
    const Token& t = st[k];
    if (is_punct(t, '(')) ++depth;
    if (is_punct(t, ')') && depth > 0) --depth;
    // A ":" followed directly by "=" with no gap forms MySQL's ":=" assignment.
    if (engine == DatabaseType::Mysql && is_punct(t, ':') && k + 1 < st.size() && is_punct(st[k + 1], '=') &&
        !st[k + 1].gap_before) {
      e.changes_session = true;  // SELECT @v := ... assigns a user variable
    }
    // Strings, numbers and punctuation clear previous, but "." keeps it, so at PUT_LINE in
    // "UTL_FILE . PUT_LINE" previous still holds UTL_FILE.
    if (t.kind != TokenKind::Word && t.kind != TokenKind::QuotedIdent) {
      if (!is_punct(t, '.')) previous.clear();
      continue;
    }
    const bool quoted = t.kind == TokenKind::QuotedIdent;
    const std::string w = upper_ascii(quoted ? quoted_content(t.text) : t.text);
    // Functions are looked up by name wherever the name stands, quoted or qualified.
    if (writing.contains(w)) e.writes = true;
    if (session.contains(w)) e.changes_session = true;
    // previous still holds the qualifier here, because it is only overwritten further down.
    if (k >= 2 && is_punct(st[k - 1], '.') && !previous.empty() && in(kWritingPackageRoutines, previous + "." + w))
      e.writes = true;
    // PROGRAM after TO or FROM counts as writing.
    if (w == "PROGRAM" && (previous == "TO" || previous == "FROM")) e.writes = true;
    // The check runs at FOR and looks back two words to match NEXT VALUE FOR.
    if (w == "FOR" && previous == "VALUE" && k >= 2 && is_word(st[k - 2], "NEXT")) e.writes = true;
    previous = w;
    const bool call = next_is_open_paren(st, k);
    // A "(" is not a call when it follows AS, or when a CTE name stands at depth 0 and its ")" is
    // followed by AS. In "WITH t (a) AS (SELECT 1) SELECT a FROM t", at t (k 1) close[2] is 4 and
    // st[5] is AS, so this is a column list.
    const bool column_list = call && k > 0 &&
                             (is_word(st[k - 1], "AS") ||
                              (cte_list && depth == 0 && close[k + 1] + 1 < st.size() &&
                               is_word(st[close[k + 1] + 1], "AS")));
    // Quoted words skip the keyword rules below, so a quoted "INSERT" is only a name; the writing
    // and session lookups above have already run for it.
    if (quoted) {
      if (call && !column_list) e.unproven_calls = true;
      continue;
    }
    // A server that takes Unicode white space as a blank would split this word in two.
    if (has_unicode_blank(t.text)) e.writes = true;
    // The main query's lead at depth 0 ends the CTE list; a SELECT inside "AS (" sits at depth 1
    // and leaves it open.
    if (depth == 0 && k > 0 && in(kReadingLeads, w)) cte_list = false;
    // REPLACE( is the string function; REPLACE as a statement stands first.
    if (in(kWriteWords, w) && !(w == "REPLACE" && call)) e.writes = true;
    if (w == "INTO") e.writes = true;  // SELECT ... INTO makes a table (or a file, or variables)
    // k > 0 leaves the lead to the checks above; T-SQL words after the first one count as the
    // start of further statements.
    if (engine == DatabaseType::Mssql && k > 0) {
      if (in(kTsqlStatementWords, w)) e.writes = true;
      // T-SQL needs no ";" before the next statement.
      if (w == "SET" || w == "USE") e.changes_session = true;
      // END alone closes CASE; END CONVERSATION is a statement of its own.
      if (w == "END" && k + 1 < st.size() && is_word(st[k + 1], "CONVERSATION")) e.writes = true;
    }
    // "SELECT foo(1)" sets unproven_calls because FOO is in no reading list; "SELECT lower(x)" is
    // proven, and "IN (" is a clause word, not a call.
    if (call && !column_list && !in(kBeforeParenthesis, w) && !proven_call(st, k, engine)) e.unproven_calls = true;
  }
  return e;
}

// Plain OR, so once a flag is set, no later statement or reading can clear it.
void merge(SqlEffects& into, const SqlEffects& e) {
  into.writes = into.writes || e.writes;
  into.changes_session = into.changes_session || e.changes_session;
  into.unproven_calls = into.unproven_calls || e.unproven_calls;
}

}  // namespace

// Drops separators, turns each run of them into one blank, and upper-cases ASCII. No blank is
// written at the start or end, so " a,\tb( " gives "A B".
std::string fold_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = separator_length(s, i); n > 0) {
      pending = true;
      i += n;
      continue;
    }
    // A blank is written only between two kept characters, which is why leading and trailing
    // separators leave nothing.
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    char c = s[i++];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

// Strings become "''", so literal contents never reach the word tests. Quoted names are folded and
// set off by blanks on both sides, and dropped punctuation leaves a blank. "SET x = 'on'" written
// with spaces renders as "SET X = ''".
std::string render_tokens(std::span<const Token> tokens) {
  std::string out;
  bool pending = false;
  for (const Token& t : tokens) {
    if (is_separator_punct(t)) {
      pending = true;
      continue;
    }
    std::string piece;
    if (t.kind == TokenKind::QuotedIdent) {
      piece = fold_words(quoted_content(t.text));
    } else if (t.kind == TokenKind::String) {
      piece = "''";
    } else {
      piece = upper_ascii(t.text);
    }
    // A quoted name made only of separators folds to empty and contributes just a pending blank.
    if (piece.empty()) {
      pending = true;
      continue;
    }
    if (!out.empty() && (pending || t.gap_before || t.kind == TokenKind::QuotedIdent)) out.push_back(' ');
    out += piece;
    // Setting pending after a quoted name forces a blank before the next piece, so the name cannot
    // run into the following word.
    pending = t.kind == TokenKind::QuotedIdent;
  }
  return out;
}

// Finds p in the folded text n as a whole unit. With n "SELECT NEXTVALX; NEXTVAL" and p "NEXTVAL",
// the match at 7 fails on the X, and the match at 17 has a blank before it and the end after it,
// so the result is true.
bool folded_uses(std::string_view n, std::string_view p, bool allow_dot) {
  // Bounded by a blank, a ";" or an end on each side (or a "." before, for routines).
  std::size_t from = 0;
  while (true) {
    const std::size_t at = n.find(p, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + p.size();
    const bool left = at == 0 || n[at - 1] == ' ' || (allow_dot && n[at - 1] == '.');
    const bool right = end == n.size() || n[end] == ' ' || n[end] == ';';
    // A name written alone as the whole text, or at its start before a blank or ";".
    if (left && right) return true;
    // The search resumes one character later, so occurrences that overlap a failed match are still
    // tried.
    from = at + 1;
  }
}

// Returns one reading per dialect, each with its own tokens, statements and merged effects.
std::vector<TextReading> read_text(std::string_view text, DatabaseType engine) {
  std::vector<TextReading> out;
  for (const Dialect& d : dialects_for(engine, text)) {
    TextReading r{lex(text, d), {}, {}};
    const std::span<const Token> all(r.lexed.tokens);
    std::size_t begin = 0;
    // k == all.size() acts as a final ";". For "A ; ; B", the statements are [A] and [B], because
    // an empty span between two semicolons is skipped.
    for (std::size_t k = 0; k <= all.size(); ++k) {
      if (k == all.size() || all[k].kind == TokenKind::Semicolon) {
        if (k > begin) r.statements.push_back(all.subspan(begin, k - begin));
        begin = k + 1;
      }
    }
    // A lex marked uncertain counts as writing before any statement is looked at.
    r.effects.writes = r.lexed.uncertain;
    for (auto st : r.statements) merge(r.effects, statement_effects(st, engine));
    out.push_back(std::move(r));
  }
  return out;
}

// ORs the effects of every dialect reading, so the text is judged by its most permissive reading.
SqlEffects sql_effects(std::string_view text, DatabaseType engine) {
  SqlEffects out;
  for (const TextReading& r : read_text(text, engine)) merge(out, r.effects);
  return out;
}

// True only when no reading writes, changes the session, or calls a function outside the reading
// lists.
bool reads_only(std::string_view text, DatabaseType engine) {
  const SqlEffects e = sql_effects(text, engine);
  return !e.writes && !e.changes_session && !e.unproven_calls;
}

}  // namespace lumvex::sql
