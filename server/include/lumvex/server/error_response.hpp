#pragma once
#include <functional>
#include <string>
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

// 200 with the value as compact JSON.
HttpResponse json_response(const JsonValue& value);
// 200 with a JSON text already written.
HttpResponse json_text_response(std::string body);
// 200 with a JSON text already written in pieces.
HttpResponse json_pieces_response(JsonPieces pieces);
// The error envelope with the variant's status; logs the error.
HttpResponse api_error_response(const AppError& error);
unsigned app_error_status(AppErrorKind kind) noexcept;
// {"error":{"code":…,"message":…,"status":…}} with that status.
HttpResponse error_envelope_response(unsigned status, std::string_view code, std::string_view message);
// {"data": value}
HttpResponse data_response(JsonValue value);
// {"data": …} with the value written by `write` straight into the body: records and
// results reach the answer without a value tree in between.
using JsonWrite = std::function<void(JsonWriter&)>;
HttpResponse data_response(const JsonWrite& write);

}  // namespace lumvex::server
