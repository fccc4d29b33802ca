#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumvex::mssql {

// A whole ASCII keyword (upper case) at `pos`, with word boundaries on both sides.
bool mssql_keyword_at(std::string_view text, std::size_t pos, std::string_view keyword);
// " TOP (n)" after the first top-level SELECT, or the text unchanged when it already
// limits, pages, combines or writes rows.
std::string mssql_apply_row_limit(std::string_view sql, std::uint64_t limit);

}  // namespace lumvex::mssql
