// POST /api/import: CSV rows, JSON objects or an SQL script into the session's database.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/ops/query/engine.hpp"
#include "lumvex/ops/query/safety.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

constexpr std::size_t kImportBodyLimit = 52428800;
constexpr std::string_view kRolledBack = "Overwrite rolled back, table unchanged: ";

AppError import_error(std::string detail) { return errors::Import{std::move(detail)}; }

// ---- CSV records (RFC 4180) ----

// An unquoted cell keeps its blanks here; whether they count depends on the column.
struct CsvCell {
  std::string text;
  bool quoted = false;
};

struct CsvRecord {
  std::size_t line = 0;  // the physical line the record starts on
  std::vector<CsvCell> cells;
  std::optional<std::string> fault;  // the record cannot be read
};

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : s_(text) {}

  // The next record, or nothing at the end of the text.
  std::optional<CsvRecord> next() {
    if (i_ >= s_.size()) return std::nullopt;
    CsvRecord rec;
    rec.line = line_;
    for (;;) {
      std::size_t j = i_;
      while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
      if (j < s_.size() && s_[j] == '"') {
        if (!quoted_cell(j, rec)) return rec;
      } else {
        std::size_t end = i_;
        while (end < s_.size() && s_[end] != ',' && s_[end] != '\n') ++end;
        std::string_view raw = s_.substr(i_, end - i_);
        if (end == s_.size() || s_[end] == '\n') {
          if (raw.ends_with('\r')) raw.remove_suffix(1);  // the CR of a CRLF line end
        }
        rec.cells.push_back(CsvCell{std::string(raw), false});
        i_ = end;
      }
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '\r') ++i_;
      if (i_ < s_.size() && s_[i_] == '\n') {
        ++i_;
        ++line_;
      }
      return rec;
    }
  }

 private:
  bool at_line_end(std::size_t k) const {
    return k >= s_.size() || s_[k] == '\n' || (s_[k] == '\r' && (k + 1 == s_.size() || s_[k + 1] == '\n'));
  }

  // Reads the quoted cell opening at `open`; false when the record ends in a fault.
  bool quoted_cell(std::size_t open, CsvRecord& rec) {
    std::string text;
    std::size_t k = open + 1;
    bool closed = false;
    while (k < s_.size()) {
      const char c = s_[k];
      if (c == '"') {
        if (k + 1 < s_.size() && s_[k + 1] == '"') {
          text.push_back('"');
          k += 2;
          continue;
        }
        closed = true;
        ++k;
        break;
      }
      if (c == '\n') ++line_;
      text.push_back(c);
      ++k;
    }
    rec.cells.push_back(CsvCell{std::move(text), true});
    if (!closed) {
      rec.fault = "unterminated quoted cell";
      i_ = s_.size();
      return false;
    }
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    if (k < s_.size() && s_[k] != ',' && !at_line_end(k)) {
      rec.fault = "text after the closing quote of a cell";
      while (k < s_.size() && s_[k] != '\n') ++k;
      if (k < s_.size()) {
        ++k;
        ++line_;
      }
      i_ = k;
      return false;
    }
    i_ = k;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

bool blank_record(const CsvRecord& r) {
  return !r.fault && r.cells.size() == 1 && !r.cells[0].quoted && trim_ascii(r.cells[0].text).empty();
}

// ---- values typed by the target column ----

// Text columns take a cell exactly as written (an exported " padded " text keeps its blanks);
// every other kind is read from the cell without its surrounding blanks.
enum class CellKind : std::uint8_t { Text, Other, Integer, Number, Boolean };

// SQLite's own rules for a declared type's affinity, then its boolean spelling.
CellKind sqlite_kind(const std::string& t) {
  if (t.find("int") != std::string::npos) return CellKind::Integer;
  if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos ||
      t.find("text") != std::string::npos || t.find("blob") != std::string::npos || t.empty()) {
    return CellKind::Text;
  }
  if (t.find("real") != std::string::npos || t.find("floa") != std::string::npos ||
      t.find("doub") != std::string::npos || t.find("numeric") != std::string::npos ||
      t.find("decimal") != std::string::npos) {
    return CellKind::Number;
  }
  if (t.starts_with("bool")) return CellKind::Boolean;
  return CellKind::Other;
}

CellKind column_kind(std::string_view data_type, DatabaseType engine) {
  const std::string t = ascii_lower(trim_ascii(data_type));
  if (engine == DatabaseType::Sqlite) return sqlite_kind(t);
  // MySQL spells BOOLEAN as tinyint(1).
  if (engine == DatabaseType::Mysql && t.starts_with("tinyint(1)")) return CellKind::Boolean;
  const std::string base = t.substr(0, t.find_first_of(" ("));
  static constexpr std::string_view kIntegers[] = {
      "int",  "integer", "bigint",  "smallint", "tinyint", "mediumint", "int2",       "int4",
      "int8", "serial",  "serial2", "serial4",  "serial8", "bigserial", "smallserial"};
  static constexpr std::string_view kNumbers[] = {
      "real", "float", "float4", "float8", "double", "numeric", "decimal", "dec", "fixed", "number", "binary_float",
      "binary_double"};
  for (auto k : kIntegers)
    if (base == k) return CellKind::Integer;
  for (auto k : kNumbers)
    if (base == k) return CellKind::Number;
  if (base == "bool" || base == "boolean") return CellKind::Boolean;
  if (base == "bit" && engine == DatabaseType::Mssql) return CellKind::Boolean;
  static constexpr std::string_view kTexts[] = {
      "text",  "varchar",  "char",       "character", "nvarchar", "nchar",  "ntext",  "varchar2", "nvarchar2", "clob",
      "nclob", "tinytext", "mediumtext", "longtext",  "citext",   "bpchar", "name",   "string",   "enum",      "set"};
  for (auto k : kTexts)
    if (base == k) return CellKind::Text;
  return CellKind::Other;
}

// JSON's number grammar, which every engine also reads as a numeric literal.
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Text after an optional "+", which must not be followed by another sign.
std::optional<std::string_view> unsigned_form(std::string_view s) {
  if (!s.starts_with('+')) return s;
  s.remove_prefix(1);
  if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  return s;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  auto form = unsigned_form(text);
  if (!form || form->empty()) return std::nullopt;
  const std::string_view s = *form;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<JsonValue> parse_number(std::string_view s) {
  if (auto i = parse_integer(s)) return JsonValue::integer(*i);
  auto form = unsigned_form(s);
  if (!form) return std::nullopt;
  const std::string_view unsigned_text = *form;
  // Kept as written where it can be, so a decimal column gets every digit.
  if (is_json_number(unsigned_text)) return JsonValue::number_text(std::string(unsigned_text));
  double d = 0;
  auto [p, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), d);
  if (unsigned_text.empty() || ec != std::errc() || p != unsigned_text.data() + unsigned_text.size() ||
      !std::isfinite(d)) {
    return std::nullopt;
  }
  return JsonValue::number_text(ops::float_text(d));
}

// A cell the column's kind cannot read stays text: the database converts it or says why not.
JsonValue typed_cell(CellKind kind, const CsvCell& cell) {
  if (cell.quoted) {
    if (kind == CellKind::Text || kind == CellKind::Other) return JsonValue::string(cell.text);
  } else if (kind == CellKind::Text) {
    return cell.text.empty() ? JsonValue::null() : JsonValue::string(cell.text);
  }
  const std::string_view text = cell.quoted ? std::string_view(cell.text) : trim_ascii(cell.text);
  if (!cell.quoted && (text.empty() || iequals_ascii(text, "null"))) return JsonValue::null();
  switch (kind) {
    case CellKind::Integer:
      if (auto i = parse_integer(text)) return JsonValue::integer(*i);
      break;
    case CellKind::Number:
      if (auto n = parse_number(text)) return std::move(*n);
      break;
    case CellKind::Boolean:
      if (iequals_ascii(text, "true")) return JsonValue::boolean(true);
      if (iequals_ascii(text, "false")) return JsonValue::boolean(false);
      break;
    case CellKind::Text:
    case CellKind::Other:
      break;
  }
  return JsonValue::string(std::string(text));
}

// ---- the parsed input ----

// One row to insert, or one that could not be read; labelled "Line n" or "Row n".
struct ImportItem {
  std::string label;
  std::optional<JsonValue> row;
  std::string fault;
};

struct ImportOutcome {
  std::uint64_t rows = 0;
  std::vector<std::string> errors;
};

const Column* find_column(const std::vector<Column>& columns, std::string_view name) {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  for (const auto& c : columns)
    if (iequals_ascii(c.name, name)) return &c;
  return nullptr;
}

Result<std::vector<ImportItem>> parse_csv(std::string_view data, const std::vector<Column>& columns,
                                          DatabaseType engine) {
  CsvReader reader(data);
  std::vector<std::string> header;
  std::vector<CellKind> kinds;
  if (auto first = reader.next()) {
    // Without a readable header no row can be read either.
    if (first->fault) return fail(import_error("Line 1: " + *first->fault));
    for (auto& c : first->cells) {
      std::string name = c.quoted ? std::move(c.text) : std::string(trim_ascii(c.text));
      const Column* col = find_column(columns, name);
      kinds.push_back(col ? column_kind(col->data_type, engine) : CellKind::Other);
      header.push_back(std::move(name));
    }
  }
  std::vector<ImportItem> items;
  while (auto rec = reader.next()) {
    if (blank_record(*rec)) continue;
    ImportItem item;
    item.label = fmt::format("Line {}", rec->line);
    if (rec->fault) {
      item.fault = *rec->fault;
    } else if (rec->cells.size() != header.size()) {
      item.fault = fmt::format("expected {} columns, got {}", header.size(), rec->cells.size());
    } else {
      JsonValue row = JsonValue::object();
      for (std::size_t i = 0; i < header.size(); ++i) row.set(header[i], typed_cell(kinds[i], rec->cells[i]));
      item.row = std::move(row);
    }
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<ImportItem>> parse_json_rows(std::string_view data) {
  auto parsed = json::read_text<JsonValue>(data);
  if (!parsed) return fail(import_error("Invalid JSON: " + parsed.error().message()));
  if (!parsed->is_array()) return fail(import_error("Invalid JSON: expected a JSON array"));
  auto& elements = parsed->as_array();
  std::vector<ImportItem> items;
  items.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i].is_object()) return fail(import_error(fmt::format("Row {}: expected JSON object", i)));
    items.push_back(ImportItem{fmt::format("Row {}", i), std::move(elements[i]), {}});
  }
  return items;
}

// ---- writing ----

std::string qualified_name(const DatabaseDriver& driver, const ImportRequest& req) {
  return driver.quote_identifier(req.schema) + "." + driver.quote_identifier(req.table);
}

// The statement that opens a transaction, where the engine needs one.
std::optional<std::string_view> begin_statement(DatabaseType engine) {
  switch (engine) {
    case DatabaseType::Sqlite:
    case DatabaseType::Postgres:
    case DatabaseType::Redshift:
      return "BEGIN";
    case DatabaseType::Mysql:
      return "START TRANSACTION";
    case DatabaseType::Mssql:
      return "BEGIN TRANSACTION";
    case DatabaseType::Oracle:
      return std::nullopt;
  }
  return "BEGIN";
}

// MySQL reads backslashes in '...' unless NO_BACKSLASH_ESCAPES is set, which the server or
// the session may choose: a text that would need an escape goes as a hex literal, which
// reads the same in either mode.
constexpr std::string_view kMysqlEscaped("\\'\"\n\r\x1a\0", 7);

std::string text_literal(std::string_view text, DatabaseType engine) {
  if (engine == DatabaseType::Mysql && text.find_first_of(kMysqlEscaped) != std::string_view::npos) {
    return "_utf8mb4 X'" + hex_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) + "'";
  }
  return ops::sql_literal(CellValue::text(std::string(text)), engine);
}

std::string value_literal(const JsonValue& v, DatabaseType engine) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "NULL";
    case JsonValue::Kind::Bool:
      return ops::sql_literal(CellValue::boolean(v.as_bool()), engine);
    case JsonValue::Kind::Number:
      if (auto i = parse_integer(v.number())) return ops::sql_literal(CellValue::integer(*i), engine);
      // Checked against the number grammar, so the text cannot end the literal.
      if (is_json_number(v.number())) return v.number();
      return text_literal(v.number(), engine);
    case JsonValue::Kind::String:
      return text_literal(v.as_string(), engine);
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  return text_literal(write_json(v), engine);
}

std::string insert_statement(const DatabaseDriver& driver, const std::string& target, const JsonValue& row) {
  const DatabaseType engine = driver.database_type();
  const auto& members = row.as_object();
  if (members.empty()) {
    return "INSERT INTO " + target + (engine == DatabaseType::Mysql ? " () VALUES ()" : " DEFAULT VALUES");
  }
  std::string names;
  std::string values;
  for (const auto& m : members) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += driver.quote_identifier(m.name);
    values += value_literal(m.value, engine);
  }
  return "INSERT INTO " + target + " (" + names + ") VALUES (" + values + ")";
}

// Rolls back; a connection that cannot is never reused with the transaction open.
Task<void> roll_back(const ops::PinnedPtr& conn) {
  auto undone = co_await conn->execute_with_limit("ROLLBACK", 0, LimitMode::ReadToEnd);
  if (!undone) conn->mark_broken();
}

// Empties the table and inserts every row in one transaction: all or nothing.
AsyncResult<ImportOutcome> overwrite_in_transaction(const ops::PinnedPtr& conn, const DatabaseDriver& driver,
                                                    const ImportRequest& req, const std::vector<ImportItem>& items) {
  const std::string target = qualified_name(driver, req);
  if (auto begin = begin_statement(driver.database_type())) {
    auto begun = co_await conn->execute_with_limit(*begin, 0, LimitMode::ReadToEnd);
    if (!begun) co_return fail(import_error("Failed to clear table: " + begun.error().client_message()));
  }
  const std::string clear = "DELETE FROM " + target;
  auto cleared = co_await conn->execute_with_limit(clear, 0, LimitMode::ReadToEnd);
  if (!cleared) {
    co_await roll_back(conn);
    co_return fail(import_error("Failed to clear table: " + cleared.error().client_message()));
  }
  ImportOutcome out;
  for (const auto& item : items) {
    const std::string insert = insert_statement(driver, target, *item.row);
    auto inserted = co_await conn->execute_with_limit(insert, 0, LimitMode::ReadToEnd);
    if (!inserted) {
      co_await roll_back(conn);
      co_return fail(import_error(fmt::format("{}{}: {}", kRolledBack, item.label, inserted.error().client_message())));
    }
    ++out.rows;
  }
  auto committed = co_await conn->execute_with_limit("COMMIT", 0, LimitMode::ReadToEnd);
  if (!committed) {
    co_await roll_back(conn);
    co_return fail(import_error(std::string(kRolledBack) + committed.error().client_message()));
  }
  co_return out;
}

// Row by row through the driver, each failure reported and the rest still tried.
AsyncResult<ImportOutcome> insert_each(const DriverPtr& driver, const ImportRequest& req,
                                       const std::vector<ImportItem>& items) {
  ImportOutcome out;
  for (const auto& item : items) {
    if (!item.row) {
      out.errors.push_back(item.label + ": " + item.fault);
      continue;
    }
    auto done = co_await driver->insert_row(req.schema, req.table, item.row->as_object());
    if (done) {
      ++out.rows;
    } else {
      out.errors.push_back(item.label + ": " + done.error().client_message());
    }
  }
  co_return out;
}

AsyncResult<ImportOutcome> import_rows(const SessionHandles& handles, const ImportRequest& req,
                                       const std::vector<ImportItem>& items, bool overwrite) {
  const DriverPtr& driver = handles.driver;
  if (!overwrite) co_return co_await insert_each(driver, req, items);
  for (const auto& item : items) {
    if (!item.row) co_return fail(import_error(fmt::format("{}{}: {}", kRolledBack, item.label, item.fault)));
  }
  if (!driver->supports_pinning()) {
    const std::string clear = "DELETE FROM " + qualified_name(*driver, req);
    auto cleared = co_await driver->execute(clear);
    if (!cleared) co_return fail(import_error("Failed to clear table: " + cleared.error().client_message()));
    co_return co_await insert_each(driver, req, items);
  }
  auto lease = co_await lease_pinned(handles, handles.selected_schema->get());
  if (!lease) co_return fail(lease.error());
  co_return co_await overwrite_in_transaction(lease->connection, *driver, req, items);
}

// Keeps a usable pinned connection under the statement lock: one abandoned at a time-out
// is given up and a fresh one taken.
AsyncVoid ensure_lease(const SessionHandles& handles, const std::optional<std::string>& schema,
                       std::optional<PinnedLease>& lease) {
  if (lease && lease->connection->is_usable()) co_return VoidResult{};
  lease.reset();
  auto fresh = co_await lease_pinned(handles, schema);
  if (!fresh) co_return fail(fresh.error());
  lease.emplace(std::move(*fresh));
  co_return VoidResult{};
}

// Each statement of the confirmed script goes through the query engine, so length,
// time-out, history and audit apply as for a confirmed query.
AsyncResult<ImportOutcome> import_sql(const SessionHandles& handles, ops::QueryEngine engine,
                                      const ImportRequest& req, bool overwrite) {
  const DriverPtr& driver = handles.driver;
  const auto pieces = ops::split_sql_statements(req.data, driver->database_type());
  const auto schema = handles.selected_schema->get();
  engine.target.schema = schema.value_or("");
  std::optional<PinnedLease> lease;
  const bool pinning = driver->supports_pinning();

  if (overwrite) {
    const std::string clear = "DELETE FROM " + qualified_name(*driver, req);
    Result<StatementResult> cleared = fail(AppError::internal("not run"));
    if (pinning) {
      auto leased = co_await ensure_lease(handles, schema, lease);
      if (!leased) co_return fail(leased.error());
      cleared = co_await lease->connection->execute_with_limit(clear, 0, LimitMode::ReadToEnd);
    } else {
      cleared = co_await driver->execute(clear);
    }
    if (!cleared) co_return fail(import_error("Failed to clear table: " + cleared.error().client_message()));
  }

  ImportOutcome out;
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    const std::string_view piece = trim_ascii(pieces[n]);
    if (piece.empty()) continue;
    ops::PinnedPtr pinned;
    if (pinning) {
      auto leased = co_await ensure_lease(handles, schema, lease);
      if (!leased) co_return fail(leased.error());
      pinned = lease->connection;
    }
    auto ran = co_await ops::execute_confirmed_query(engine, pinned, piece, std::nullopt);
    if (ran) {
      ++out.rows;
    } else {
      out.errors.push_back(fmt::format("Statement {}: {}", n + 1, ran.error().client_message()));
    }
  }
  co_return out;
}

Task<HttpResponse> import_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kImportBodyLimit))
    co_return api_error_response(import_error("Request body too large (max 50MB)"));
  auto body = read_import_request_json(req.body);
  if (!body) co_return api_error_response(import_error("Invalid request: " + body.error().message()));
  if (names_hold_nul({body->schema, body->table}))
    co_return api_error_response(import_error("Invalid request: " + std::string(kNulInName)));
  const std::string format = unicode_lower(body->format);
  if (format != "csv" && format != "json" && format != "sql")
    co_return api_error_response(import_error("Unsupported format: " + format));
  const bool overwrite = unicode_lower(body->mode) == "overwrite";
  auto session = co_await session_engine(ctx, *token);
  if (!session) co_return api_error_response(session.error());
  const SessionHandles* handles = &session->handles;
  const DriverPtr driver = handles->driver;
  ops::QueryEngine* engine = &session->engine;
  if (engine->settings.read_only) {
    AppError refused = errors::ReadOnlyMode{"IMPORT"};
    co_return api_error_response(refused);
  }

  if (!body->confirm && (overwrite || format == "sql")) {
    AppError confirm = errors::ConfirmationRequired{{overwrite ? "IMPORT_OVERWRITE" : "IMPORT_SQL"}, ""};
    co_return api_error_response(confirm);
  }

  Result<ImportOutcome> outcome = ImportOutcome{};
  if (format == "sql") {
    outcome = co_await import_sql(*handles, std::move(*engine), *body, overwrite);
  } else {
    Result<std::vector<ImportItem>> items = std::vector<ImportItem>{};
    if (format == "csv") {
      if (body->data.empty()) co_return api_error_response(import_error("CSV is empty"));
      auto columns = co_await driver->get_columns(body->schema, body->table);
      if (!columns) co_return api_error_response(columns.error());
      items = parse_csv(body->data, *columns, driver->database_type());
    } else {
      items = parse_json_rows(body->data);
    }
    if (!items) co_return api_error_response(items.error());
    for (const auto& item : *items)
      if (item.row && item.row->is_object() && member_names_hold_nul(item.row->as_object()))
        co_return api_error_response(import_error(std::string(kNulInName)));
    outcome = co_await import_rows(*handles, *body, *items, overwrite);
  }
  if (!outcome) co_return api_error_response(outcome.error());
  co_return data_response(object_of(
      {{"rows_imported", JsonValue::unsigned_integer(outcome->rows)}, {"errors", string_array(outcome->errors)}}));
}

}  // namespace

void register_import_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "import_handler", &import_handler, ctx);
}

}  // namespace lumvex::server::routes
