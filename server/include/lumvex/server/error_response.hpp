#pragma once
#include <string>
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

// 200 with the value as compact JSON.
HttpResponse json_response(const JsonValue& value);
// 200 with a JSON text already written.
HttpResponse json_text_response(std::string body);
// The error envelope with the variant's status; logs the error.
HttpResponse api_error_response(const AppError& error);
unsigned app_error_status(AppErrorKind kind) noexcept;
// {"error":{"code":…,"message":…,"status":…}} with that status.
HttpResponse error_envelope_response(unsigned status, std::string_view code, std::string_view message);
// {"data": value}
HttpResponse data_response(JsonValue value);

}  // namespace lumvex::server
