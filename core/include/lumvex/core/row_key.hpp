#pragma once
#include <cstdint>
#include <vector>

#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/catalog.hpp"

namespace lumvex {

class DatabaseDriver;

// A row edit names one row: its key columns are exactly the table's primary key, or every
// column of a table that has none. Anything else could match many rows.
VoidResult check_row_key(const std::vector<Column>& table_columns, const PrimaryKeyValue& key);

// check_row_key against the table's columns as the driver reads them; the key's members.
AsyncResult<const PrimaryKeyValue::Composite*> checked_row_key(DatabaseDriver& driver, std::string_view schema,
                                                               std::string_view table, const PrimaryKeyValue& key);

// The edit matched more than one row; the driver has rolled it back.
AppError row_edit_matched_many(std::uint64_t rows);

}  // namespace lumvex
