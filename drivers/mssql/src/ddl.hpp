#pragma once
// CREATE TABLE text written from six catalogue answers read on one connection.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "tds/session.hpp"

namespace lumvex::mssql {

namespace ddl_sql {
extern const std::array<std::string_view, 6> kQueries;  // existence, columns, PK, unique, FK, checks
}

// The statement from the answers of the last five queries (the first only gates).
std::expected<std::string, AppError> mssql_build_table_ddl(std::string_view schema, std::string_view table,
                                                           const std::array<TdsResultSet, 5>& answers);

}  // namespace lumvex::mssql
