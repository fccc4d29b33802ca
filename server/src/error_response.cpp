/*
 * Turns results and AppError values into JSON HTTP responses. Successful payloads are wrapped as
 * {"data": ...}, either from a JsonValue tree or written straight into the body through a
 * JsonWriter callback. Failures become {"error": {...}}, with a status taken from a table indexed
 * by error kind. The JSON builders start from a 200 answer, and the error paths then overwrite its
 * status.
 */
#include "lumvex/server/error_response.hpp"

#include <array>

#include <fmt/format.h>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::server {
namespace {

// Indexed by the numeric value of AppErrorKind, so the entries follow the enum's order and the
// array's length is kAppErrorKindCount.
constexpr std::array<unsigned, kAppErrorKindCount> kStatus{
    // QUERY_TIMEOUT is 504, not 408: browsers silently re-send a POST answered 408 on a
    // kept-alive connection, which would start the timed-out statement again.
    502, 502, 401, 404, 400, 502, 502, 504, 502, 400, 413, 504, 403,
    409, 401, 401, 400, 404, 500, 400, 429, 502, 500, 501, 403, 423,
};

// An absent value is written as JSON null instead of leaving the key out.
JsonValue opt_string(const std::optional<std::string>& s) { return s ? JsonValue::string(*s) : JsonValue::null(); }

}  // namespace

unsigned app_error_status(AppErrorKind kind) noexcept { return kStatus[static_cast<std::size_t>(kind)]; }

HttpResponse json_response(const JsonValue& value) { return json_text_response(write_json(value)); }

HttpResponse json_text_response(std::string body) {
  HttpResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse json_pieces_response(JsonPieces pieces) {
  // The head becomes the body, and the tail pieces are kept beside it in body_tail so they go out
  // after it without being joined into one string.
  HttpResponse r = json_text_response(std::move(pieces.head));
  r.body_tail = std::move(pieces.tail);
  return r;
}

HttpResponse data_response(JsonValue value) {
  return json_response(JsonValue::object({{"data", std::move(value)}}));
}

HttpResponse data_response(const JsonWrite& write) {
  std::string body;
  // Writes {"data": ...} with no JsonValue tree; the callback must write exactly one value after
  // the key.
  JsonWriter w(body);
  w.begin_object();
  w.key("data");
  write(w);
  w.end_object();
  return json_text_response(std::move(body));
}

HttpResponse error_envelope_response(unsigned status, std::string_view code, std::string_view message) {
  auto body = JsonValue::object({{"error", JsonValue::object({
                                               {"code", JsonValue::string(std::string(code))},
                                               {"message", JsonValue::string(std::string(message))},
                                               {"status", JsonValue::unsigned_integer(status)},
                                           })}});
  auto r = json_response(body);
  r.status = status;
  return r;
}

HttpResponse api_error_response(const AppError& error) {
  const unsigned status = app_error_status(error.kind());
  // Any 5xx is logged at Error level and any 4xx only at Debug. The log gets the full debug
  // string, while the client sees only client_message.
  const bool server_side = status >= 500;
  log::emit(server_side ? log::Level::Error : log::Level::Debug, "lumvexdb_server::error",
            server_side ? "API error \u2192 5xx response" : "API error \u2192 4xx response",
            {{"error", error.debug_string()}});

  JsonValue::Object inner;
  inner.push_back({"code", JsonValue::string(std::string(error.code()))});
  // AI service errors carry reason and action in place of message.
  if (const auto* ai = error.get_if<errors::AIServiceError>()) {
    inner.push_back({"reason", JsonValue::string(ai->reason)});
    inner.push_back({"action", JsonValue::string(ai->action)});
    inner.push_back({"status", JsonValue::unsigned_integer(status)});
  } else {
    inner.push_back({"message", JsonValue::string(error.client_message())});
    inner.push_back({"status", JsonValue::unsigned_integer(status)});
    // ConfirmationRequired adds its operations and confirmation token. MissingDatabase adds the
    // database type plus title, vault and record type, each null when unknown.
    if (const auto* c = error.get_if<errors::ConfirmationRequired>()) {
      JsonValue::Array ops;
      for (const auto& op : c->operations) ops.push_back(JsonValue::string(op));
      inner.push_back({"operations", JsonValue::array(std::move(ops))});
      inner.push_back({"confirmation_token", JsonValue::string(c->confirmation_token)});
    } else if (const auto* m = error.get_if<errors::MissingDatabase>()) {
      inner.push_back({"db_type", JsonValue::string(std::string(wire_name(m->db_type)))});
      inner.push_back({"record_title", opt_string(m->record_title)});
      inner.push_back({"vault_name", opt_string(m->vault_name)});
      inner.push_back({"record_type", m->record_type ? JsonValue::string(std::string(
                                                           vault_record_type_service_name(*m->record_type)))
                                                     : JsonValue::null()});
    }
  }
  auto r = json_response(JsonValue::object({{"error", JsonValue::object(std::move(inner))}}));
  r.status = status;
  return r;
}

}  // namespace lumvex::server
