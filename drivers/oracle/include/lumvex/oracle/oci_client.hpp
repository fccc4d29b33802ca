#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::oracle {

template <class T>
using OciResult = std::expected<T, OracleClientError>;

// The client library's entry points, loaded once from a folder by absolute path.
class OciLibrary;
// "DPI-1047 ..." when the folder holds no loadable client of a supported version.
OciResult<std::shared_ptr<OciLibrary>> load_oci_library(const std::filesystem::path& folder);

enum class StatementKind : std::uint8_t { Select, Insert, Update, Delete, Merge, Plsql, Other };

struct OracleColumn {
  std::string name;
  std::string type_text;  // NUMBER(10,2), VARCHAR2(20), CLOB, ...
  std::uint16_t type_code = 0;
};

// One fetched value: Null, text (as the session's NLS formats give it) or bytes.
class OracleCell {
 public:
  static OracleCell null() { return {}; }
  static OracleCell text(std::string s);
  static OracleCell bytes(Bytes b);
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bytes() const noexcept { return kind_ == Kind::Bytes; }
  std::optional<std::string_view> as_text() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::int32_t> as_i32() const;
  std::optional<double> as_f64() const;
  std::optional<Bytes> as_bytes() const;

 private:
  enum class Kind : std::uint8_t { Null, Text, Bytes };
  Kind kind_ = Kind::Null;
  std::string text_;
  Bytes bytes_;
};

struct OracleRows {
  std::vector<OracleColumn> columns;
  std::vector<std::vector<OracleCell>> rows;
};

// A bind value: text or NULL, by position.
using OracleBind = std::optional<std::string>;

// One thick connection: what the thick driver asks of the client library. Calls block;
// break_call may come from another thread and ends the statement in progress.
class OracleClient {
 public:
  virtual ~OracleClient() = default;
  // The statement type the client reports after prepare.
  virtual OciResult<StatementKind> prepare(std::string_view sql) = 0;
  // At most max_rows rows are fetched: one fetch call per row.
  virtual OciResult<OracleRows> query(std::string_view sql, std::span<const OracleBind> binds = {},
                                      std::optional<std::size_t> max_rows = std::nullopt) = 0;
  virtual OciResult<std::uint64_t> execute(std::string_view sql, std::span<const OracleBind> binds = {}) = 0;
  virtual OciResult<void> commit() = 0;
  virtual OciResult<void> rollback() = 0;
  virtual OciResult<void> break_call() = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
};

// The client library itself, through its C interface.
class OciClient final : public OracleClient {
 public:
  explicit OciClient(std::shared_ptr<OciLibrary> lib);
  ~OciClient() override;
  OciClient(const OciClient&) = delete;
  OciClient& operator=(const OciClient&) = delete;

  // Opens the session, then sets ISO date/timestamp formats and '.' decimals so text
  // cells read like thin mode's.
  OciResult<void> connect(std::string_view user, const SecretString& password, std::string_view connect_string);
  OciResult<StatementKind> prepare(std::string_view sql) override;
  OciResult<OracleRows> query(std::string_view sql, std::span<const OracleBind> binds = {},
                              std::optional<std::size_t> max_rows = std::nullopt) override;
  OciResult<std::uint64_t> execute(std::string_view sql, std::span<const OracleBind> binds = {}) override;
  OciResult<void> commit() override;
  OciResult<void> rollback() override;
  OciResult<void> break_call() override;
  void close() override;
  bool is_open() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumvex::oracle
