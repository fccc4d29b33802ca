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

// One thick connection through the client library. Calls block; break_call may come from
// another thread and ends the statement in progress.
class OracleClient {
 public:
  explicit OracleClient(std::shared_ptr<OciLibrary> lib);
  ~OracleClient();
  OracleClient(const OracleClient&) = delete;
  OracleClient& operator=(const OracleClient&) = delete;

  // Opens the session, then sets ISO date/timestamp formats and '.' decimals so text
  // cells read like thin mode's.
  OciResult<void> connect(std::string_view user, const SecretString& password, std::string_view connect_string);
  OciResult<StatementKind> prepare(std::string_view sql);
  OciResult<OracleRows> query(std::string_view sql, std::span<const OracleBind> binds = {},
                              std::optional<std::size_t> max_rows = std::nullopt);
  OciResult<std::uint64_t> execute(std::string_view sql, std::span<const OracleBind> binds = {});
  OciResult<void> commit();
  OciResult<void> rollback();
  OciResult<void> break_call();
  void close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumvex::oracle
