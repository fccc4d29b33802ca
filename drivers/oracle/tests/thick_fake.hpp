#pragma once
// An in-process stand-in for the client library connection: scripted answers by SQL text,
// a call log, and a check that no two calls ever overlap.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/oracle/oci_client.hpp"

namespace lumvex::oracle::thick_testing {

inline OracleClientError ora_error(std::int32_t code, std::string message) {
  OracleClientError e;
  e.kind = OracleClientError::Kind::Oci;
  e.ora_code = code;
  e.message = message;
  e.full_text = "OCI Error: " + message;
  return e;
}

struct FakeRule {
  std::string sql;
  bool prefix = false;  // sql is a prefix of the texts it answers
  std::string when_bind;  // when set, answers only calls that bind this value
  StatementKind kind = StatementKind::Select;
  std::vector<OracleColumn> columns;
  std::vector<std::vector<OracleCell>> rows;
  std::uint64_t row_count = 0;
  std::optional<OracleClientError> error;
  bool block = false;            // waits for a break, then fails with ORA-01013
  std::string throw_message;     // throws instead of answering
};

inline OracleColumn col(std::string name, std::string type) { return OracleColumn{std::move(name), std::move(type), 0}; }
inline OracleCell txt(std::string s) { return OracleCell::text(std::move(s)); }
inline OracleCell nul() { return OracleCell::null(); }

class FakeOracleClient final : public OracleClient {
 public:
  std::vector<FakeRule> rules;
  bool break_fails = false;

  OciResult<StatementKind> prepare(std::string_view sql) override {
    Call c(*this, "prepare " + std::string(sql));
    auto* r = find(sql);
    if (!r) return std::unexpected(missing());
    return r->kind;
  }
  OciResult<OracleRows> query(std::string_view sql, std::span<const OracleBind> binds,
                              std::optional<std::size_t> max_rows) override {
    std::string line = "query " + std::string(sql);
    for (const auto& b : binds) line += " [" + b.value_or("NULL") + "]";
    Call c(*this, line);
    if (!open_) return std::unexpected(not_connected());
    auto* r = find(sql, binds);
    if (!r) return std::unexpected(missing());
    if (auto e = answer(*r)) return std::unexpected(*e);
    OracleRows out;
    out.columns = r->columns;
    for (const auto& row : r->rows) {
      if (max_rows && out.rows.size() >= *max_rows) break;
      note_fetch();
      out.rows.push_back(row);
    }
    if (!max_rows || out.rows.size() < *max_rows) note_fetch();  // the fetch that finds the end
    return out;
  }
  OciResult<std::uint64_t> execute(std::string_view sql, std::span<const OracleBind>) override {
    Call c(*this, "execute " + std::string(sql));
    if (!open_) return std::unexpected(not_connected());
    auto* r = find(sql);
    if (!r) return std::unexpected(missing());
    if (auto e = answer(*r)) return std::unexpected(*e);
    return r->row_count;
  }
  OciResult<void> commit() override {
    Call c(*this, "commit");
    return {};
  }
  OciResult<void> rollback() override {
    Call c(*this, "rollback");
    return {};
  }
  // From another thread, while a call may run: not counted as an overlap.
  OciResult<void> break_call() override {
    {
      std::lock_guard lock(m_);
      log_.push_back("break");
      broken_ = true;
    }
    cv_.notify_all();
    if (break_fails) return std::unexpected(ora_error(3114, "ORA-03114: not connected to ORACLE"));
    return {};
  }
  void close() override {
    Call c(*this, "close");
    open_ = false;
  }
  bool is_open() const override { return open_; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return log_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  bool saw(std::string_view line) const {
    std::lock_guard lock(m_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  int max_overlap() const { return max_overlap_.load(); }
  std::size_t fetches() const { return fetches_.load(); }
  // Waits until `n` calls are blocked in the fake.
  bool wait_blocked(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return blocked_ >= n; });
  }

 private:
  struct Call {
    Call(FakeOracleClient& f, std::string line) : f_(f) {
      std::lock_guard lock(f_.m_);
      f_.log_.push_back(std::move(line));
      const int now = ++f_.inside_;
      f_.max_overlap_ = std::max(f_.max_overlap_.load(), now);
    }
    ~Call() {
      std::lock_guard lock(f_.m_);
      --f_.inside_;
    }
    FakeOracleClient& f_;
  };

  const FakeRule* find(std::string_view sql, std::span<const OracleBind> binds = {}) const {
    for (const auto& r : rules) {
      if (!(r.sql == sql || (r.prefix && sql.substr(0, r.sql.size()) == r.sql))) continue;
      if (!r.when_bind.empty() &&
          std::none_of(binds.begin(), binds.end(), [&](const OracleBind& b) { return b && *b == r.when_bind; }))
        continue;
      return &r;
    }
    return nullptr;
  }
  static OracleClientError missing() { return ora_error(942, "ORA-00942: table or view does not exist"); }
  static OracleClientError not_connected() {
    OracleClientError e;
    e.kind = OracleClientError::Kind::Dpi;
    e.message = "DPI-1010: not connected";
    e.full_text = "DPI Error: DPI-1010: not connected";
    return e;
  }
  std::optional<OracleClientError> answer(const FakeRule& r) {
    if (!r.throw_message.empty()) throw std::runtime_error(r.throw_message);
    if (r.block) {
      std::unique_lock lock(m_);
      broken_ = false;
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return broken_; });
      --blocked_;
      broken_ = false;
      return ora_error(1013, "ORA-01013: user requested cancel of current operation");
    }
    return r.error;
  }
  void note_fetch() { ++fetches_; }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  int inside_ = 0;
  int blocked_ = 0;
  bool broken_ = false;
  std::atomic<int> max_overlap_{0};
  std::atomic<std::size_t> fetches_{0};
  std::atomic<bool> open_{true};
};

// Runs one task to its end on a private context.
template <class T>
  requires(!std::is_void_v<T>)
T run_task(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_task(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lumvex::oracle::thick_testing
