#pragma once
#include <string>
#include <string_view>

#include "lumvex/core/database_type.hpp"

namespace lumvex {

// The text with the secret of a password-setting clause replaced by '***', lexed with the
// engine's quoting rules, so the text can go into history, audit records and logs.
std::string mask_sql_secrets(std::string_view sql, DatabaseType engine);

}  // namespace lumvex
