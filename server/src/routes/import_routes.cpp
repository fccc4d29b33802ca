// POST /api/import: CSV rows, JSON objects or an SQL script into the session's database.
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/async.hpp"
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

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

  // Where the next record starts in the text.
  std::size_t offset() const noexcept { return i_; }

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

// ---- the input, read a batch at a time ----

// Rows are read, typed and inserted a batch at a time, so neither the rows nor their
// outcomes are ever held for the whole input; the bytes bound a batch of wide rows. A batch
// is one commit on SQLite and one COPY on PostgreSQL.
constexpr std::size_t kBatchRows = 20000;
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
// The answer lists the first errors and counts the rest.
constexpr std::size_t kListedErrors = 100;
// No engine here takes a table of more columns.
constexpr std::size_t kMaxRowMembers = 4096;
// A running import renews its session's last use this often, so the idle reaper leaves it.
constexpr std::chrono::seconds kTouchPeriod{1};

// One input row of a batch, in input order: a row to insert (an index into the batch's
// rows) or one that could not be read.
struct BatchEntry {
  std::uint64_t number = 0;  // the line (CSV) or element index (JSON)
  std::optional<std::size_t> row;
  std::string fault;
};

// Consecutive rows that name the same columns in the same order.
struct ImportBatch {
  std::vector<BatchEntry> entries;
  std::vector<RowValues> rows;
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The next batch; an empty one at the end. Blocking work: parsing and typing.
  virtual ImportBatch next() = 0;
  // "Line" or "Row": how an entry's number is named in its error.
  virtual std::string_view unit() const = 0;
};

const Column* find_column(const std::vector<Column>& columns, std::string_view name) {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  for (const auto& c : columns)
    if (iequals_ascii(c.name, name)) return &c;
  return nullptr;
}

class CsvSource final : public RowSource {
 public:
  CsvSource(std::vector<std::string> header, std::vector<CellKind> kinds, CsvReader body)
      : header_(std::move(header)), kinds_(std::move(kinds)), reader_(body) {}

  // Reads the header; without a readable one no row can be read either.
  static Result<std::unique_ptr<CsvSource>> open(std::string_view data, const std::vector<Column>& columns,
                                                 DatabaseType engine) {
    CsvReader reader(data);
    std::vector<std::string> header;
    std::vector<CellKind> kinds;
    if (auto first = reader.next()) {
      if (first->fault) return fail(import_error("Line 1: " + *first->fault));
      for (auto& c : first->cells) {
        std::string name = c.quoted ? std::move(c.text) : std::string(trim_ascii(c.text));
        const Column* col = find_column(columns, name);
        kinds.push_back(col ? column_kind(col->data_type, engine) : CellKind::Other);
        header.push_back(std::move(name));
      }
    }
    return std::make_unique<CsvSource>(std::move(header), std::move(kinds), reader);
  }

  const std::vector<std::string>& header() const { return header_; }

  ImportBatch next() override {
    ImportBatch batch;
    const std::size_t from = reader_.offset();
    while (batch.entries.size() < kBatchRows && reader_.offset() - from < kBatchBytes) {
      auto rec = reader_.next();
      if (!rec) break;
      if (blank_record(*rec)) continue;
      BatchEntry entry;
      entry.number = rec->line;
      if (rec->fault) {
        entry.fault = *rec->fault;
      } else if (auto mismatch = count_fault(*rec)) {
        entry.fault = std::move(*mismatch);
      } else {
        JsonValue row = JsonValue::object();
        for (std::size_t i = 0; i < header_.size(); ++i) row.set(header_[i], typed_cell(kinds_[i], rec->cells[i]));
        entry.row = batch.rows.size();
        batch.rows.push_back(std::move(row.as_object()));
      }
      batch.entries.push_back(std::move(entry));
    }
    return batch;
  }
  std::string_view unit() const override { return "Line"; }

  // The first record that cannot become a row, as its error text; none when every one can.
  std::optional<std::string> first_fault() const {
    CsvReader reader = reader_;
    while (auto rec = reader.next()) {
      if (blank_record(*rec)) continue;
      if (rec->fault) return fmt::format("Line {}: {}", rec->line, *rec->fault);
      if (auto mismatch = count_fault(*rec)) return fmt::format("Line {}: {}", rec->line, *mismatch);
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> count_fault(const CsvRecord& rec) const {
    if (rec.cells.size() == header_.size()) return std::nullopt;
    return fmt::format("expected {} columns, got {}", header_.size(), rec.cells.size());
  }

  std::vector<std::string> header_;
  std::vector<CellKind> kinds_;
  CsvReader reader_;
};

bool same_columns(const RowValues& a, const RowValues& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name) return false;
  return true;
}

// The elements of a JSON array, one object at a time. The whole text is checked first (its
// syntax, then that every element is an object, then its member names), so a fault anywhere
// fails the request before any row goes in.
class JsonSource final : public RowSource {
 public:
  explicit JsonSource(std::string_view data) : reader_(data) {}

  static Result<std::unique_ptr<JsonSource>> open(std::string_view data) {
    if (auto checked = check(data); !checked) return fail(checked.error());
    auto source = std::make_unique<JsonSource>(data);
    // Checked above: the array opens here.
    source->reader_.peek_ws();
    source->reader_.enter();
    source->reader_.eat();
    return source;
  }

  ImportBatch next() override {
    ImportBatch batch;
    const std::size_t from = reader_.index();
    if (pending_) take(batch, std::move(*pending_));
    pending_.reset();
    while (!done_ && batch.entries.size() < kBatchRows && reader_.index() - from < kBatchBytes) {
      if (reader_.next_element(first_) != JsonReader::Next::Item) {
        done_ = true;
        break;
      }
      JsonValue element;
      reader_.read_value(element);
      // Rows with other columns start the next batch.
      if (!batch.rows.empty() && !same_columns(batch.rows.front(), element.as_object())) {
        pending_ = std::move(element);
        break;
      }
      take(batch, std::move(element));
    }
    return batch;
  }
  std::string_view unit() const override { return "Row"; }

 private:
  static VoidResult check(std::string_view data) {
    JsonReader r(data);
    auto invalid = [&r] { return fail(import_error("Invalid JSON: " + r.error().message())); };
    if (r.peek_ws() != '[') {
      // Read without building it: only whether it is well formed matters.
      if (!r.skip_value() || !r.finish()) return invalid();
      return fail(import_error("Invalid JSON: expected a JSON array"));
    }
    if (!r.enter()) return invalid();
    r.eat();
    std::optional<std::size_t> not_object;
    bool nul_name = false;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const auto next = r.next_element(first);
      if (next == JsonReader::Next::Error) return invalid();
      if (next == JsonReader::Next::End) break;
      if (r.peek_ws() != '{') {
        JsonValue element;
        if (!r.read_value(element)) return invalid();
        if (!not_object) not_object = i;
        continue;
      }
      // Member by member, so a row is never built here, and one with more members than any
      // table has columns is refused before it costs more.
      if (!r.enter()) return invalid();
      r.eat();
      bool first_key = true;
      std::size_t members = 0;
      for (;;) {
        std::string_view key;
        const auto nx = r.next_key(first_key, key);
        if (nx == JsonReader::Next::Error) return invalid();
        if (nx == JsonReader::Next::End) break;
        if (name_holds_nul(key)) nul_name = true;
        if (++members > kMaxRowMembers)
          return fail(import_error(fmt::format("Row {}: more than {} members, more columns than any table has", i,
                                               kMaxRowMembers)));
        if (!r.object_colon()) return invalid();
        JsonValue value;
        if (!r.read_value(value)) return invalid();
      }
      r.leave();
      if (!r.end_object()) return invalid();
    }
    r.leave();
    if (!r.end_array() || !r.finish()) return invalid();
    if (not_object) return fail(import_error(fmt::format("Row {}: expected JSON object", *not_object)));
    if (nul_name) return fail(import_error(std::string(kNulInName)));
    return {};
  }

  void take(ImportBatch& batch, JsonValue element) {
    batch.entries.push_back(BatchEntry{index_++, batch.rows.size(), {}});
    batch.rows.push_back(std::move(element.as_object()));
  }

  JsonReader reader_;
  bool first_ = true;
  bool done_ = false;
  std::uint64_t index_ = 0;
  std::optional<JsonValue> pending_;
};

// The rows (or statements) that went in, the first errors in input order and a count of
// the rest.
class ImportOutcome {
 public:
  void imported(std::uint64_t n = 1) { rows_ += n; }
  template <class Text>
  void error(Text&& text) {
    if (listed_.size() < kListedErrors) {
      listed_.push_back(std::forward<Text>(text)());
    } else {
      ++unlisted_;
    }
  }
  void error_at(std::string_view unit, std::uint64_t number, std::string_view detail) {
    error([&] { return fmt::format("{} {}: {}", unit, number, detail); });
  }
  HttpResponse response() const {
    JsonValue data = object_of({{"rows_imported", JsonValue::unsigned_integer(rows_)}, {"errors", string_array(listed_)}});
    if (unlisted_ > 0) data.set("errors_not_listed", JsonValue::unsigned_integer(unlisted_));
    return data_response(std::move(data));
  }

 private:
  std::uint64_t rows_ = 0;
  std::vector<std::string> listed_;
  std::uint64_t unlisted_ = 0;
};

// Renews a session's last use every second until stopped: the request renewed it once, at
// its start, and an import can outlast the idle time-out. It has a timer of its own, so a
// slow batch cannot hold it up. Started and stopped on the request's executor.
struct ImportRenewal {
  explicit ImportRenewal(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// Stops the renewal when the import ends, however it ends.
struct ImportRenewalStop {
  explicit ImportRenewalStop(std::shared_ptr<ImportRenewal> r) : renewal(std::move(r)) {}
  std::shared_ptr<ImportRenewal> renewal;
  ImportRenewalStop(const ImportRenewalStop&) = delete;
  ImportRenewalStop& operator=(const ImportRenewalStop&) = delete;
  ~ImportRenewalStop() {
    renewal->stopped = true;
    renewal->timer.cancel();
  }
};

Task<void> renew_while_importing(std::shared_ptr<ImportRenewal> renewal, ContextPtr ctx, std::string token) {
  for (;;) {
    renewal->timer.expires_after(kTouchPeriod);
    auto [ec] = co_await renewal->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (renewal->stopped) co_return;
    // A session ended meanwhile shows at the next request.
    auto renewed = co_await ctx->sessions->session_lookup(token);
    (void)renewed;
  }
}

AsyncResult<ImportOutcome> keeping_session_alive(ContextPtr ctx, std::string token, AsyncResult<ImportOutcome> work) {
  const auto ex = co_await asio::this_coro::executor;
  auto renewal = std::make_shared<ImportRenewal>(ex);
  asio::co_spawn(ex, renew_while_importing(renewal, std::move(ctx), std::move(token)), asio::detached);
  const ImportRenewalStop stop{renewal};
  co_return co_await std::move(work);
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

// Rows per INSERT of an overwrite. Several need a multi-row VALUES list and a savepoint to
// step back to when one of them fails; elsewhere each row is a statement.
std::size_t overwrite_rows_per_statement(DatabaseType engine) {
  switch (engine) {
    case DatabaseType::Sqlite:
    case DatabaseType::Postgres:
    case DatabaseType::Mysql:
      return 500;
    case DatabaseType::Mssql:
    case DatabaseType::Redshift:
    case DatabaseType::Oracle:
      return 1;
  }
  return 1;
}
constexpr std::size_t kOverwriteStatementBytes = std::size_t{1} << 20;
constexpr std::string_view kSavepoint = "SAVEPOINT lumvex_import";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT lumvex_import";
constexpr std::string_view kReleaseSavepoint = "RELEASE SAVEPOINT lumvex_import";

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

// rows[from, from + n) as one INSERT of literals.
std::string insert_statement(const DatabaseDriver& driver, const std::string& target, const std::vector<RowValues>& rows,
                             std::size_t from, std::size_t n) {
  const DatabaseType engine = driver.database_type();
  const RowValues& first = rows[from];
  if (first.empty()) {
    return "INSERT INTO " + target + (engine == DatabaseType::Mysql ? " () VALUES ()" : " DEFAULT VALUES");
  }
  std::string sql = "INSERT INTO " + target + " (";
  for (std::size_t k = 0; k < first.size(); ++k) {
    if (k) sql += ", ";
    sql += driver.quote_identifier(first[k].name);
  }
  sql += ") VALUES ";
  for (std::size_t i = from; i < from + n; ++i) {
    sql += i == from ? "(" : ", (";
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      if (k) sql += ", ";
      sql += value_literal(rows[i][k].value, engine);
    }
    sql += ')';
  }
  return sql;
}

// How many rows from `from` go into one overwrite INSERT.
std::size_t statement_rows(const DatabaseDriver& driver, const std::vector<RowValues>& rows, std::size_t from) {
  const std::size_t most = rows[from].empty() ? 1 : overwrite_rows_per_statement(driver.database_type());
  std::size_t n = 0;
  std::size_t bytes = 0;
  while (from + n < rows.size() && n < most && (n == 0 || bytes < kOverwriteStatementBytes)) {
    for (const auto& m : rows[from + n]) bytes += m.name.size() + json_text_size(m.value);
    ++n;
  }
  return n;
}

// Rolls back; a connection that cannot is never reused with the transaction open.
Task<void> roll_back(const ops::PinnedPtr& conn) {
  auto undone = co_await conn->execute_with_limit("ROLLBACK", 0, LimitMode::ReadToEnd);
  if (!undone) conn->mark_broken();
}

AsyncResult<StatementResult> run_pinned(const ops::PinnedPtr& conn, std::string_view sql) {
  co_return co_await conn->execute_with_limit(sql, 0, LimitMode::ReadToEnd);
}

// One batch's rows into the open overwrite transaction; the first failure as its error text
// ("Line 4: ..."), the transaction then still open for the caller to roll back.
AsyncResult<std::uint64_t> overwrite_batch(const ops::PinnedPtr& conn, const DatabaseDriver& driver,
                                           const std::string& target, const ImportBatch& batch,
                                           std::string_view unit) {
  std::vector<std::uint64_t> numbers(batch.rows.size());
  for (const auto& e : batch.entries)
    if (e.row) numbers[*e.row] = e.number;
  auto failed = [&](std::size_t row, const AppError& e) -> Result<std::uint64_t> {
    return fail(import_error(fmt::format("{}{} {}: {}", kRolledBack, unit, numbers[row], e.client_message())));
  };
  std::uint64_t done = 0;
  for (std::size_t at = 0; at < batch.rows.size();) {
    const std::size_t n = statement_rows(driver, batch.rows, at);
    if (n == 1) {
      auto inserted = co_await run_pinned(conn, insert_statement(driver, target, batch.rows, at, 1));
      if (!inserted) co_return failed(at, inserted.error());
    } else {
      auto saved = co_await run_pinned(conn, kSavepoint);
      if (!saved) co_return failed(at, saved.error());
      auto inserted = co_await run_pinned(conn, insert_statement(driver, target, batch.rows, at, n));
      if (!inserted) {
        // The rows again one at a time from the savepoint, to name the one that fails.
        auto back = co_await run_pinned(conn, kRollbackToSavepoint);
        if (!back) co_return failed(at, inserted.error());
        for (std::size_t i = at; i < at + n; ++i) {
          auto one = co_await run_pinned(conn, insert_statement(driver, target, batch.rows, i, 1));
          if (!one) co_return failed(i, one.error());
        }
      }
      auto released = co_await run_pinned(conn, kReleaseSavepoint);
      if (!released) co_return failed(at, released.error());
    }
    done += n;
    at += n;
  }
  co_return done;
}

Task<ImportBatch> next_batch(RowSource& source) {
  auto read = [&source] { return source.next(); };
  co_return co_await run_blocking(std::move(read));
}

// Empties the table and inserts every row in one transaction: all or nothing.
AsyncResult<ImportOutcome> overwrite_in_transaction(const ops::PinnedPtr& conn, const DatabaseDriver& driver,
                                                    const ImportRequest& req, RowSource& source) {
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
  for (;;) {
    ImportBatch batch = co_await next_batch(source);
    if (batch.entries.empty()) break;
    auto done = co_await overwrite_batch(conn, driver, target, batch, source.unit());
    if (!done) {
      co_await roll_back(conn);
      co_return fail(done.error());
    }
    out.imported(*done);
  }
  auto committed = co_await conn->execute_with_limit("COMMIT", 0, LimitMode::ReadToEnd);
  if (!committed) {
    co_await roll_back(conn);
    co_return fail(import_error(std::string(kRolledBack) + committed.error().client_message()));
  }
  co_return out;
}

// Batch by batch through the driver, each failing row reported and the rest still tried.
// The next batch is read on the blocking pool while the driver inserts this one.
AsyncResult<ImportOutcome> insert_batches(const DriverPtr& driver, const ImportRequest& req, RowSource& source) {
  ImportOutcome out;
  const std::string_view unit = source.unit();
  ImportBatch batch = co_await next_batch(source);
  while (!batch.entries.empty()) {
    ImportBatch upcoming;
    InsertOutcomes outcomes;
    if (batch.rows.empty()) {
      upcoming = co_await next_batch(source);
    } else {
      auto inserting = driver->insert_rows(req.schema, req.table, batch.rows);
      auto reading = next_batch(source);
      auto [inserted, next] = co_await (std::move(inserting) && std::move(reading));
      upcoming = std::move(next);
      // A batch that failed as a whole failed for each of its rows.
      if (inserted) {
        outcomes = std::move(*inserted);
      } else {
        for (std::size_t i = 0; i < batch.rows.size(); ++i) outcomes.failed(inserted.error());
      }
    }
    for (const auto& e : batch.entries) {
      if (!e.row) {
        out.error_at(unit, e.number, e.fault);
      } else if (const AppError* failed = outcomes.error(*e.row)) {
        out.error([&] { return fmt::format("{} {}: {}", unit, e.number, failed->client_message()); });
      } else {
        out.imported();
      }
    }
    batch = std::move(upcoming);
  }
  co_return out;
}

AsyncResult<ImportOutcome> import_rows(const SessionHandles& handles, const ImportRequest& req, RowSource& source,
                                       bool overwrite) {
  const DriverPtr& driver = handles.driver;
  if (!overwrite) co_return co_await insert_batches(driver, req, source);
  if (!driver->supports_pinning()) {
    const std::string clear = "DELETE FROM " + qualified_name(*driver, req);
    auto cleared = co_await driver->execute(clear);
    if (!cleared) co_return fail(import_error("Failed to clear table: " + cleared.error().client_message()));
    co_return co_await insert_batches(driver, req, source);
  }
  auto lease = co_await lease_pinned(handles, handles.selected_schema->get());
  if (!lease) co_return fail(lease.error());
  co_return co_await overwrite_in_transaction(lease->connection, *driver, req, source);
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
  const std::string_view script = req.data;
  const DatabaseType dialect = driver->database_type();
  auto split = [script, dialect] { return ops::split_sql_statements(script, dialect); };
  const auto pieces = co_await run_blocking(std::move(split));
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
      out.imported();
    } else {
      out.error_at("Statement", n + 1, ran.error().client_message());
    }
  }
  co_return out;
}

// The rows of a CSV or JSON import, with the checks that fail it before anything is
// written. Blocking work: the JSON text is read through once here.
AsyncResult<std::unique_ptr<RowSource>> open_source(const DriverPtr& driver, const ImportRequest& req,
                                                    const std::string& format, bool overwrite) {
  if (format == "json") {
    const std::string_view data = req.data;
    auto open = [data] { return JsonSource::open(data); };
    auto source = co_await run_blocking(std::move(open));
    if (!source) co_return fail(source.error());
    co_return std::unique_ptr<RowSource>(std::move(*source));
  }
  if (req.data.empty()) co_return fail(import_error("CSV is empty"));
  auto columns = co_await driver->get_columns(req.schema, req.table);
  if (!columns) co_return fail(columns.error());
  const std::string_view data = req.data;
  const std::vector<Column>* known = &*columns;
  const DatabaseType engine = driver->database_type();
  // An overwrite is all or nothing: a record that cannot be read fails it before the table
  // is touched.
  auto open = [data, known, engine, overwrite]() -> Result<std::unique_ptr<CsvSource>> {
    auto source = CsvSource::open(data, *known, engine);
    if (!source) return source;
    for (const auto& name : (*source)->header())
      if (name_holds_nul(name)) return fail(import_error(std::string(kNulInName)));
    if (overwrite)
      if (auto fault = (*source)->first_fault()) return fail(import_error(std::string(kRolledBack) + *fault));
    return source;
  };
  auto source = co_await run_blocking(std::move(open));
  if (!source) co_return fail(source.error());
  co_return std::unique_ptr<RowSource>(std::move(*source));
}

AsyncResult<ImportOutcome> run_import(const SessionHandles& handles, ops::QueryEngine engine, const ImportRequest& req,
                                      std::string format, bool overwrite) {
  if (format == "sql") co_return co_await import_sql(handles, std::move(engine), req, overwrite);
  auto source = co_await open_source(handles.driver, req, format, overwrite);
  if (!source) co_return fail(source.error());
  co_return co_await import_rows(handles, req, **source, overwrite);
}

Task<HttpResponse> import_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kImportBodyLimit))
    co_return api_error_response(import_error("Request body too large (max 50MB)"));
  // Up to 50 MiB of JSON: read off the I/O threads, and the raw text let go once read.
  std::string raw = std::move(req.body);
  auto read = [&raw] { return read_import_request_json(raw); };
  auto body = co_await run_blocking(std::move(read));
  std::string().swap(raw);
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
  ops::QueryEngine* engine = &session->engine;
  if (engine->settings.read_only) {
    AppError refused = errors::ReadOnlyMode{"IMPORT"};
    co_return api_error_response(refused);
  }

  if (!body->confirm && (overwrite || format == "sql")) {
    AppError confirm = errors::ConfirmationRequired{{overwrite ? "IMPORT_OVERWRITE" : "IMPORT_SQL"}, ""};
    co_return api_error_response(confirm);
  }

  auto work = run_import(*handles, std::move(*engine), *body, format, overwrite);
  auto outcome = co_await keeping_session_alive(ctx, *token, std::move(work));
  if (!outcome) co_return api_error_response(outcome.error());
  co_return outcome->response();
}

}  // namespace

void register_import_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "import_handler", &import_handler, ctx);
}

}  // namespace lumvex::server::routes
