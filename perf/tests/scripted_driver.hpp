/*
 * Test doubles for drivers, plus helpers that run one coroutine to completion on an io_context.
 * ScriptedDriver answers each statement from canned tables or errors and logs what it was sent;
 * ScriptedPinned answers from the same script but logs into sent_pinned. RecordingDriver forwards
 * every call to a real driver, logs each statement, and can report a different database type. Its
 * pinned connections log into the same sent list.
 */
#pragma once
// Test drivers: a scripted one (exact statement -> canned text table or error) and a
// recording decorator over a real driver, which may also claim another kind.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/perf/rows.hpp"

namespace lumvex::perf::testing {

// Runs a coroutine to its end on io; other work on io (a pool's upkeep) stays pending.
template <class T>
T run(boost::asio::io_context& io, Task<T> task) {
  // The completion handler writes into these locals by reference, so run must not return before
  // the handler has run or io has no work left.
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  // run_one runs one ready handler at a time, so other work on io, such as a started statement,
  // advances only while this task is still pending.
  while (!out && !failure && io.run_one()) {
  }
  // run_one leaves io stopped when it runs out of work. restart clears that so the next run on the
  // same io can proceed.
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// This overload uses a fresh context that is destroyed on return, so no work from it survives the
// call.
template <class T>
T run(Task<T> task) {
  lumvex::TestContext io;
  return run(io, std::move(task));
}

using Answer = std::variant<TextTable, AppError>;

// A table whose cells are all texts, as a driver would return them.
inline StatementResult to_statement_result(const TextTable& t) {
  // Every column is declared as nullable "text", and every cell is a text value, whatever the
  // canned data holds.
  QueryResult q;
  for (const auto& c : t.columns) q.columns.push_back(Column{c, "text", true, {}, false});
  std::vector<Row> rows;
  for (const auto& r : t.rows) {
    Row row;
    for (const auto& cell : r) row.push_back(CellValue::text(cell));
    rows.push_back(std::move(row));
  }
  q.rows = rows;
  return StatementResult{std::move(q)};
}

// A statement that matches no script entry fails with the unscripted syntax error, so a mistyped
// statement shows up in the test log.
class ScriptedDriver : public DatabaseDriver {
 public:
  explicit ScriptedDriver(DatabaseType type) : type_(type) {}

  // Unknown statements fail with a syntax-like error, so a wrong text shows in the log.
  void on(std::string sql, Answer a) { script_[std::move(sql)] = std::move(a); }
  // Prefixes are tried in the order they were added, and only after the exact lookup misses.
  void on_prefix(std::string prefix, Answer a) { prefixes_.emplace_back(std::move(prefix), std::move(a)); }
  // Every statement is refused with this text.
  void refuse_all(std::string text) { refuse_all_ = std::move(text); }
  void set_own_ids(std::vector<std::string> ids) { own_ = std::move(ids); }
  void set_pinning(bool on) { pinning_ = on; }

  // Statements are logged before they are answered, so refused statements appear too.
  std::vector<std::string> sent;         // through execute
  std::vector<std::string> sent_pinned;  // through a pinned connection
  // pins counts the calls to pin_connection.
  int pins = 0;

  // The order of checks is refuse_all first, then an exact match, then a prefix, then the
  // unscripted error. A scripted AppError comes back as a failure, and a table is converted with
  // to_statement_result.
  Result<StatementResult> answer(std::string_view sql) {
    if (refuse_all_) return fail(AppError::query(*refuse_all_));
    const Answer* a = nullptr;
    if (auto it = script_.find(std::string(sql)); it != script_.end()) a = &it->second;
    // The !a guard makes the first matching prefix win and stops later ones from overriding an
    // exact match.
    for (const auto& [p, ans] : prefixes_)
      if (!a && sql.starts_with(p)) a = &ans;
    if (!a) return fail(AppError::query("syntax error: unscripted statement"));
    if (auto* e = std::get_if<AppError>(a)) return fail(*e);
    return to_statement_result(std::get<TextTable>(*a));
  }

  DatabaseType database_type() const override { return type_; }
  // The row limit and the limit mode are ignored.
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t, LimitMode) override {
    sent.emplace_back(sql);
    co_return answer(sql);
  }
  // Pinning is on unless set_pinning(false) is called.
  bool supports_pinning() const override { return pinning_; }
  AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection() override;
  std::vector<std::string> own_session_ids() const override { return own_; }

  AsyncVoid test_connection() override { co_return VoidResult{}; }
  AsyncVoid close() override { co_return VoidResult{}; }
  // Every catalog and row-editing call fails with not_supported.
  AsyncResult<std::vector<std::string>> get_schemas() override { co_return no(); }
  AsyncResult<std::vector<Table>> get_tables(std::string_view) override { co_return no(); }
  AsyncResult<std::vector<Column>> get_columns(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<std::vector<Index>> get_indexes(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<QueryResult> select_rows(std::string_view, std::string_view, const TablePageQuery&) override {
    co_return no();
  }
  AsyncResult<std::uint64_t> count_rows(std::string_view, std::string_view, const std::vector<Filter>&) override {
    co_return no();
  }
  AsyncVoid insert_row(std::string_view, std::string_view, const RowValues&) override { co_return no(); }
  AsyncResult<std::uint64_t> update_row(std::string_view, std::string_view, const PrimaryKeyValue&,
                                        const RowValues&) override {
    co_return no();
  }
  AsyncResult<std::uint64_t> delete_row(std::string_view, std::string_view, const PrimaryKeyValue&) override {
    co_return no();
  }
  AsyncVoid create_table(std::string_view, std::string_view, const std::vector<Column>&) override { co_return no(); }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view, std::string_view) override {
    co_return no();
  }
  AsyncResult<std::string> get_table_ddl(std::string_view, std::string_view) override { co_return no(); }
  DatabaseMetadata get_metadata() const override { return {}; }
  std::string default_schema() const override { return "public"; }

 private:
  // This shared helper gives the not_supported failure the stubs return.
  static std::unexpected<AppError> no() { return fail(AppError::not_supported("scripted")); }
  DatabaseType type_;
  std::map<std::string, Answer> script_;
  std::vector<std::pair<std::string, Answer>> prefixes_;
  std::optional<std::string> refuse_all_;
  std::vector<std::string> own_;
  bool pinning_ = true;
};

// ScriptedPinned keeps a reference to its driver, so the driver must outlive it. It never reports
// a cancel handle and always counts as usable.
class ScriptedPinned : public PinnedConnection {
 public:
  explicit ScriptedPinned(ScriptedDriver& d) : d_(d) {}
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t, LimitMode) override {
    d_.sent_pinned.emplace_back(sql);
    co_return d_.answer(sql);
  }
  std::unique_ptr<CancelHandle> cancel_handle() override { return nullptr; }
  void mark_broken() override {}
  bool is_usable() const override { return true; }

 private:
  ScriptedDriver& d_;
};

// Pinning always succeeds and bumps pins, whatever set_pinning says.
inline AsyncResult<std::unique_ptr<PinnedConnection>> ScriptedDriver::pin_connection() {
  ++pins;
  co_return std::unique_ptr<PinnedConnection>(std::make_unique<ScriptedPinned>(*this));
}

// Forwards to a real driver, recording every statement; may claim another kind.
class RecordingDriver : public DatabaseDriver {
 public:
  // kind only changes what database_type reports. Every statement still runs on the inner driver's
  // server.
  explicit RecordingDriver(DriverPtr inner, std::optional<DatabaseType> kind = std::nullopt)
      : inner_(std::move(inner)), kind_(kind) {}

  std::vector<std::string> sent;

  DatabaseType database_type() const override { return kind_.value_or(inner_->database_type()); }
  // A statement is logged before it is forwarded, so one that fails is logged too.
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    sent.emplace_back(sql);
    co_return co_await inner_->execute_with_limit(sql, limit, mode);
  }
  bool supports_pinning() const override { return inner_->supports_pinning(); }
  AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection() override;
  std::vector<std::string> own_session_ids() const override { return inner_->own_session_ids(); }

  AsyncVoid test_connection() override { co_return co_await inner_->test_connection(); }
  AsyncVoid close() override { co_return co_await inner_->close(); }
  AsyncResult<std::vector<std::string>> get_schemas() override { co_return co_await inner_->get_schemas(); }
  AsyncResult<std::vector<Table>> get_tables(std::string_view s) override { co_return co_await inner_->get_tables(s); }
  AsyncResult<std::vector<Column>> get_columns(std::string_view s, std::string_view t) override {
    co_return co_await inner_->get_columns(s, t);
  }
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view s, std::string_view t) override {
    co_return co_await inner_->get_constraints(s, t);
  }
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view s, std::string_view t) override {
    co_return co_await inner_->get_foreign_keys(s, t);
  }
  AsyncResult<std::vector<Index>> get_indexes(std::string_view s, std::string_view t) override {
    co_return co_await inner_->get_indexes(s, t);
  }
  AsyncResult<QueryResult> select_rows(std::string_view s, std::string_view t, const TablePageQuery& p) override {
    co_return co_await inner_->select_rows(s, t, p);
  }
  AsyncResult<std::uint64_t> count_rows(std::string_view s, std::string_view t, const std::vector<Filter>& f) override {
    co_return co_await inner_->count_rows(s, t, f);
  }
  AsyncVoid insert_row(std::string_view s, std::string_view t, const RowValues& r) override {
    co_return co_await inner_->insert_row(s, t, r);
  }
  AsyncResult<std::uint64_t> update_row(std::string_view s, std::string_view t, const PrimaryKeyValue& k,
                                        const RowValues& c) override {
    co_return co_await inner_->update_row(s, t, k, c);
  }
  AsyncResult<std::uint64_t> delete_row(std::string_view s, std::string_view t, const PrimaryKeyValue& k) override {
    co_return co_await inner_->delete_row(s, t, k);
  }
  AsyncVoid create_table(std::string_view s, std::string_view t, const std::vector<Column>& c) override {
    co_return co_await inner_->create_table(s, t, c);
  }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view s, std::string_view v) override {
    co_return co_await inner_->get_view_definition(s, v);
  }
  AsyncResult<std::string> get_table_ddl(std::string_view s, std::string_view t) override {
    co_return co_await inner_->get_table_ddl(s, t);
  }
  DatabaseMetadata get_metadata() const override { return inner_->get_metadata(); }
  std::string default_schema() const override { return inner_->default_schema(); }

 private:
  DriverPtr inner_;
  std::optional<DatabaseType> kind_;
};

class RecordingPinned : public PinnedConnection {
 public:
  // log refers to the driver's sent vector, so the driver must outlive this connection.
  RecordingPinned(std::unique_ptr<PinnedConnection> inner, std::vector<std::string>& log)
      : inner_(std::move(inner)), log_(log) {}
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    log_.emplace_back(sql);
    co_return co_await inner_->execute_with_limit(sql, limit, mode);
  }
  std::unique_ptr<CancelHandle> cancel_handle() override { return inner_->cancel_handle(); }
  void mark_broken() override { inner_->mark_broken(); }
  bool is_usable() const override { return inner_->is_usable(); }

 private:
  std::unique_ptr<PinnedConnection> inner_;
  std::vector<std::string>& log_;
};

// A failed inner pin is passed on unchanged. A successful one is wrapped so that pinned statements
// land in the same sent list as direct ones, in call order.
inline AsyncResult<std::unique_ptr<PinnedConnection>> RecordingDriver::pin_connection() {
  auto p = co_await inner_->pin_connection();
  if (!p) co_return fail(std::move(p.error()));
  co_return std::unique_ptr<PinnedConnection>(std::make_unique<RecordingPinned>(std::move(*p), sent));
}

// rows defaults to empty, which gives a table with columns only.
inline TextTable table(std::vector<std::string> columns, std::vector<TextRow> rows = {}) {
  return TextTable{std::move(columns), std::move(rows)};
}

}  // namespace lumvex::perf::testing
