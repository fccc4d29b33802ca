// GET /api/ws/query: statements streamed as batches of rows.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"
#include "routes/ws/ws_route.hpp"
#include "routes/ws/ws_socket.hpp"

namespace lumvex::server::routes {

namespace {

// Rows per batch message when the request gives no usable batch_size.
constexpr std::uint64_t kDefaultBatch = 100;

std::string error_message_text(std::string_view message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.value("error");
  w.key("message");
  w.value(message);
  w.end_object();
  return out;
}

// A non-object, a missing or non-string sql, or an empty string all give nullopt.
std::optional<std::string> request_sql(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  const JsonValue* sql = v.find("sql");
  if (sql == nullptr || !sql->is_string() || sql->as_string().empty()) return std::nullopt;
  return sql->as_string();
}

// Only a plain unsigned integer counts; everything else, and 0, gives the default.
std::uint64_t request_batch_size(const JsonValue& v) {
  if (!v.is_object()) return kDefaultBatch;
  const JsonValue* b = v.find("batch_size");
  if (b == nullptr || !b->is_number()) return kDefaultBatch;
  const std::string& text = b->number();
  // The number's text as written is checked, so "-5", "2.0" or "1e3" fall back to 100; from_chars
  // then rejects a value beyond the unsigned 64-bit range.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return kDefaultBatch;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n == 0) return kDefaultBatch;
  return n;
}

std::string columns_message(const QueryResult& r) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.value("columns");
  w.key("data");
  w.begin_array();
  for (const auto& c : r.columns) json_write(w, c);
  w.end_array();
  w.end_object();
  return out;
}

// total_rows is written as null when the result does not carry it.
std::string complete_message(const QueryResult& r) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.value("complete");
  w.key("total_rows");
  if (r.total_rows)
    w.value(*r.total_rows);
  else
    w.null();
  w.key("execution_time_ms");
  w.value(r.execution_time_ms);
  w.end_object();
  return out;
}

std::string affected_message(const AffectedRows& a) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.value("affected");
  w.key("affected_rows");
  w.value(a.affected_rows);
  w.key("execution_time_ms");
  w.value(a.execution_time_ms);
  w.end_object();
  return out;
}

// Failed means the error was sent and the socket still works; Broken means sending a batch failed.
enum class Ran { Ok, Failed, Broken };

// An error gives one error message, a write gives one affected message, and a query gives columns,
// its batches and complete.
Task<Ran> run_socket_statement(ws::WsSocket& ws, const SessionEngine& session, std::string sql, std::uint64_t batch) {
  auto task = run_on_session(session.handles, session.engine, std::move(sql), std::nullopt, false);
  auto result = co_await std::move(task);
  if (!result) {
    co_await ws.send_text(error_message_text(sanitize_ws_query_error(result.error())));
    co_return Ran::Failed;
  }
  if (const auto* a = result->affected()) {
    co_await ws.send_text(affected_message(*a));
    co_return Ran::Ok;
  }
  const QueryResult& rows = *result->rows();
  co_await ws.send_text(columns_message(rows));
  std::uint64_t counter = 0;
  std::string msg;
  for (std::size_t from = 0; from < rows.rows.size(); from += batch) {
    // Comparing the remainder rather than from + batch keeps a huge batch size from overflowing;
    // 250 rows at 100 give [0,100), [100,200), [200,250), numbered 1 to 3.
    const std::size_t to = rows.rows.size() - from > batch ? from + batch : rows.rows.size();
    msg.clear();
    // Built by hand so the rows' text is appended without re-serialising.
    msg += R"({"type":"batch","rows":[)";
    rows.rows.append_text(msg, from, to);
    msg += R"(],"batch":)";
    msg += std::to_string(++counter);
    msg += '}';
    // After a failed send no complete message follows.
    if (co_await ws.send_text(msg)) co_return Ran::Broken;
  }
  co_await ws.send_text(complete_message(rows));
  co_return Ran::Ok;
}

// The statement with the socket owing its answer: pings are answered and the session kept
// alive however long it runs.
Task<Ran> run_owed_statement(ws::WsSocket& ws, const WsGate& gate, const SessionEngine& session, std::string sql,
                             std::uint64_t batch) {
  // Both guards last until the statement returns, so pings stay answered and the session renewed
  // throughout.
  auto owed = ws.owe_answer();
  auto kept = gate.keep_session();
  auto running = run_socket_statement(ws, session, std::move(sql), batch);
  co_return co_await std::move(running);
}

// The first message must be text carrying sql, or the socket ends after an error; later messages
// that are not JSON or lack sql are skipped.
Task<void> run_query_socket(std::shared_ptr<ws::WsSocket> socket, ContextPtr ctx, std::string token, WsGate gate) {
  ws::WsSocket& ws = *socket;
  auto first = co_await ws.read();
  if (first.kind != ws::WsReadKind::Text) {
    co_await ws.send_text(error_message_text("Expected JSON message"));
    co_return;
  }
  auto parsed = parse_json(first.data);
  if (!parsed) {
    co_await ws.send_text(error_message_text("Invalid JSON: " + parsed.error().message()));
    co_return;
  }
  auto sql = request_sql(*parsed);
  if (!sql) {
    co_await ws.send_text(error_message_text("Missing sql field"));
    co_return;
  }
  const std::uint64_t batch = request_batch_size(*parsed);
  const Admission admitted = co_await gate.admit();
  // Limited sends the rate text and, since refuse closes nothing for it, returns to a normal
  // close; SessionEnded sends the sanitised not-found text, then a policy close; Locked sends no
  // text, only the "Locked" close.
  if (admitted != Admission::Go) {
    const AppError ended = errors::SessionNotFound{};
    const std::string why = error_message_text(admitted == Admission::Limited ? std::string(kRateLimitedText)
                                                                              : sanitize_ws_query_error(ended));
    if (admitted != Admission::Locked) co_await ws.send_text(why);
    gate.refuse(admitted);
    co_return;
  }
  // The engine and its settings are read once and kept for the whole connection.
  auto session = co_await session_engine(ctx, token);
  if (!session) {
    co_await ws.send_text(error_message_text(sanitize_ws_query_error(session.error())));
    co_return;
  }
  auto first_run = run_owed_statement(ws, gate, *session, std::move(*sql), batch);
  // Here a Failed first statement also ends the socket; later, only Broken does.
  if (co_await std::move(first_run) != Ran::Ok) co_return;
  for (;;) {
    auto msg = co_await ws.read();
    // A close, a failed read or a binary message ends the session.
    if (msg.kind != ws::WsReadKind::Text) co_return;
    auto req = parse_json(msg.data);
    if (!req) continue;
    auto next = request_sql(*req);
    if (!next) continue;
    // Every statement counts as one of the session's requests.
    const Admission a = co_await gate.admit();
    if (a == Admission::Locked || a == Admission::SessionEnded) {
      gate.refuse(a);
      co_return;
    }
    // An over-budget statement is answered but the socket stays open for the next.
    if (a == Admission::Limited) {
      co_await ws.send_text(error_message_text(kRateLimitedText));
      continue;
    }
    auto running = run_owed_statement(ws, gate, *session, std::move(*next), batch);
    if (co_await std::move(running) == Ran::Broken) co_return;
  }
}

Task<HttpResponse> ws_query_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  WsSessionRun run = [](std::shared_ptr<ws::WsSocket> socket, ContextPtr c, std::string token,
                        WsGate gate) -> Task<void> {
    return run_query_socket(std::move(socket), std::move(c), std::move(token), std::move(gate));
  };
  // A client may send its next statements while one runs: they wait, read ahead up to the
  // bound, and then in the connection.
  ws::WsLimits limits;
  // Reading pauses while the queue is full instead of closing the socket.
  limits.overflow = ws::WsOverflow::Wait;
  auto accepting = accept_ws_session(req, state, std::move(ctx), "ws_query", std::move(run), limits);
  co_return co_await std::move(accepting);
}

}  // namespace

void register_ai_chat_socket(HandlerRegistry& registry, const ContextPtr& ctx);  // ai_chat.cpp

// Adds the query socket handler and the AI chat socket to the registry.
void register_ws_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "ws_query_handler", &ws_query_handler, ctx);
  register_ai_chat_socket(registry, ctx);
}

}  // namespace lumvex::server::routes
