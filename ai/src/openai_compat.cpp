/*
 * Talks to chat-completion services that share the OpenAI request and reply format. Callers build
 * the message array with build_chat_messages or sql_messages, then call compat_send_chat for one
 * JSON reply or compat_stream_chat for an event stream. Both build the body with request_body and
 * go through open, which posts via http_request and maps transport failures and non-2xx statuses
 * to AppError through compat_send_error and compat_status_error. The retry code matches words in
 * these error reasons to decide whether a failure is transient.
 */
#include "lumvex/ai/openai_compat.hpp"

#include <fmt/format.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "sse.hpp"
#include "text.hpp"
#include "ai_error.hpp"
#include "usage.hpp"

namespace lumvex::ai {

namespace {
constexpr std::string_view kOpenaiCompatLog = "lumvexdb_ai::openai_compat";


// Temperature is written as the literal number text 0.1. Streaming requests also ask for
// include_usage so usage can appear in the stream, and the model field is left out entirely when
// omit_model is set.
std::string request_body(const CompatRequest& req, JsonValue messages, bool stream) {
  JsonValue body = JsonValue::object();
  body.set("messages", std::move(messages));
  body.set("temperature", JsonValue::number_text("0.1"));
  if (stream) {
    body.set("stream", JsonValue::boolean(true));
    JsonValue opts = JsonValue::object();
    opts.set("include_usage", JsonValue::boolean(true));
    body.set("stream_options", std::move(opts));
  }
  if (!req.omit_model) body.set("model", JsonValue::string(req.model));
  return write_json(body);
}

// "type: message" of an error event's object, or its text.
std::string stream_error_detail(const JsonValue& err) {
  // A non-empty string is used as is; an object with type rate_limit and message slow down gives
  // rate_limit: slow down, either part alone gives no separator, and anything else gives error
  // event.
  if (err.is_string() && !err.as_string().empty()) return err.as_string();
  std::string detail;
  const JsonValue* type = err.is_object() ? err.find("type") : nullptr;
  const JsonValue* message = err.is_object() ? err.find("message") : nullptr;
  if (type && type->is_string()) detail = type->as_string();
  if (message && message->is_string()) detail += (detail.empty() ? "" : ": ") + message->as_string();
  return detail.empty() ? "error event" : detail;
}

http::AsyncRequest http_request(const CompatRequest& req, std::string body) {
  http::AsyncRequest r;
  r.method = "POST";
  r.url = req.url;
  r.headers = req.headers;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Sends and maps a missing answer or a non-2xx status; the response on success.
Task<std::expected<http::AsyncResponse, AppError>> open(const CompatClient& client, const CompatRequest& req,
                                                         std::string body) {
  auto sent = co_await client.http->send(http_request(req, std::move(body)));
  if (!sent) co_return std::unexpected(compat_send_error(client.label, sent.error()));
  // The status is saved before the body read, which is limited to kMaxErrorBodyBytes; if that read
  // fails an empty body is passed, which skips the debug log but not the error.
  if (sent->status() < 200 || sent->status() > 299) {
    const int status = sent->status();
    auto text = co_await sent->read_all(kMaxErrorBodyBytes);
    co_return std::unexpected(compat_status_error(client.label, status, text ? text::lossy_utf8(*text) : ""));
  }
  co_return std::move(*sent);
}
}  // namespace

http::AsyncHttpClientPtr new_ai_http_client(std::uint64_t timeout_secs) {
  http::AsyncClientOptions o;
  // Saturate rather than wrap on absurd settings.
  const std::uint64_t max_secs = 100ull * 365 * 24 * 3600;
  o.total_timeout = std::chrono::seconds(std::min(timeout_secs, max_secs));
  o.stall_timeout = std::chrono::seconds(60);
  return std::make_shared<const http::AsyncHttpClient>(std::move(o));
}

CompatClient new_compat_client(std::uint64_t timeout_secs, std::string label) {
  return CompatClient{std::move(label), new_ai_http_client(timeout_secs)};
}

JsonValue build_chat_messages(std::string_view system_prompt, const std::vector<ChatMessage>& messages) {
  JsonValue arr = JsonValue::array();
  auto push = [&](std::string_view role, std::string_view content) {
    JsonValue m = JsonValue::object();
    m.set("role", JsonValue::string(std::string(role)));
    m.set("content", JsonValue::string(std::string(content)));
    arr.as_array().push_back(std::move(m));
  };
  // The system prompt is always the first element, even when empty, followed by the messages in
  // order with their roles unchecked; an empty list yields a one-element array.
  push("system", system_prompt);
  for (const auto& m : messages) push(m.role, m.content);
  return arr;
}

JsonValue sql_messages(std::string_view prompt) {
  return build_chat_messages(kSqlSystemPrompt, {ChatMessage{"user", std::string(prompt)}});
}

AsyncResult<AiResponse> compat_send_chat(const CompatClient& client, CompatRequest request, JsonValue messages) {
  auto opened = co_await open(client, request, request_body(request, std::move(messages), false));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto body = co_await opened->read_all(kMaxAnswerBytes);
  const std::string parse_reason = "Failed to parse " + client.label + " response: ";
  const std::string parse_action = "This may be a temporary provider issue. Try again.";
  if (!body) co_return std::unexpected(ai_error(parse_reason + body.error().description, parse_action));
  auto doc = parse_json(*body);
  if (!doc) co_return std::unexpected(ai_error(parse_reason + doc.error().message(), parse_action));
  const JsonValue* content = nullptr;
  // Only the first choice is read; an absent or empty choices array, a missing message or
  // non-string content all end in the missing-content error.
  if (const JsonValue* choices = doc->find("choices"); choices && choices->is_array() && !choices->as_array().empty())
    if (const JsonValue* message = choices->as_array().front().find("message"))
      content = message->find("content");
  if (!content || !content->is_string())
    co_return std::unexpected(ai_error(client.label + " response missing content", "Try rephrasing your question"));
  AiResponse out;
  out.content = content->as_string();
  if (const JsonValue* usage = doc->find("usage")) out.usage = openai_usage(*usage);
  const JsonValue* model = doc->find("model");
  out.model = model && model->is_string() ? model->as_string() : request.model;
  co_return out;
}

AsyncResult<AiResponse> compat_stream_chat(const CompatClient& client, CompatRequest request, JsonValue messages,
                                           DeltaSender delta_sender) {
  DeltaSender sender = std::move(delta_sender);  // released when this call ends, whichever way
  auto opened = co_await open(client, request, request_body(request, std::move(messages), true));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  AiResponse out;
  out.model = request.model;
  SseLines lines(kMaxEventLineBytes);
  auto stream_error = [](std::string what) { return ai_error("Stream error: " + what, "Try again"); };
  for (;;) {
    // Every complete buffered line is handled before the next chunk is read; a partial trailing
    // line stays in SseLines until more bytes arrive.
    while (auto line = lines.next()) {
      auto payload = sse_data(*line);
      // Lines with no data payload, and payloads that are not valid JSON, are skipped instead of
      // failing the stream.
      if (!payload) continue;
      // The answer is whole here, whether or not the server then closes the body.
      if (text::trim(*payload) == "[DONE]") co_return out;
      auto event = parse_json(*payload);
      if (!event) continue;
      // The service gave up mid-answer: what arrived so far is not the whole answer.
      if (const JsonValue* err = event->find("error"); err && !err->is_null())
        co_return std::unexpected(stream_error(stream_error_detail(*err)));
      if (const JsonValue* m = event->find("model"); m && m->is_string()) out.model = m->as_string();
      if (const JsonValue* choices = event->find("choices"); choices && choices->is_array() && !choices->as_array().empty()) {
        if (const JsonValue* delta = choices->as_array().front().find("delta")) {
          if (const JsonValue* c = delta->find("content"); c && c->is_string() && !c->as_string().empty()) {
            // Checked before appending, so the answer never passes kMaxAnswerBytes: with 10 bytes
            // of room left, a 12-byte delta fails the call and is neither kept nor forwarded.
            if (out.content.size() + c->as_string().size() > kMaxAnswerBytes)
              co_return std::unexpected(stream_error("answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes"));
            out.content += c->as_string();
            // A failed send drops the sender for the rest of the stream, but text keeps
            // accumulating, so the full answer is still returned.
            if (sender && !co_await sender.send(c->as_string())) sender.reset();
          }
        }
      }
      // Any event with non-null usage replaces the stored usage, and the last one wins; null usage
      // on ordinary chunks leaves an earlier value intact.
      if (const JsonValue* usage = event->find("usage"); usage && !usage->is_null()) out.usage = openai_usage(*usage);
    }
    // An over-long line is reported only after the buffered lines are drained, and it ends the
    // stream with an error.
    if (lines.overflow())
      co_return std::unexpected(stream_error("event line exceeds " + std::to_string(kMaxEventLineBytes) + " bytes"));
    auto chunk = co_await opened->next_chunk();
    if (!chunk) co_return std::unexpected(stream_error(chunk.error().description));
    // An empty chunk marks the end of the body, so breaking here returns what arrived even without
    // a [DONE] marker.
    if (!*chunk) break;
    lines.feed(**chunk);
  }
  co_return out;
}

AppError compat_status_error(std::string_view label, int status, std::string_view body) {
  // Up to 1024 bytes of a non-empty body are logged at debug level only, and the body is never
  // placed in the returned error.
  if (!body.empty())
    log::emit(log::Level::Debug, kOpenaiCompatLog, "AI provider returned non-2xx response",
              {{"provider", std::string(label)},
               {"status", std::to_string(status)},
               {"body_len", std::to_string(body.size())},
               {"body", std::string(text::utf8_prefix(body, 1024))}});
  // The four listed codes get their own advice, then any status of 500 or more is a service error
  // and the rest a generic API error; 503 gives service error (503) and 400 gives API error (400).
  // is_transient_ai_error's fallback matches rate limit, 429 and service error in these reasons.
  switch (status) {
    case 401:
      return ai_error(fmt::format("{} API key is invalid or expired (401)", label), "Check that LUMVEXDB_AI_API_KEY is set correctly");
    case 403:
      return ai_error(fmt::format("Access denied by {} (403)", label), "Verify your API key has the required permissions");
    case 404:
      return ai_error(fmt::format("{} resource not found (404)", label), "Use /api/ai/providers to check available models");
    case 429:
      return ai_error(fmt::format("Rate limited by {} (429)", label), "Wait a moment and try again");
    default:
      break;
  }
  if (status >= 500)
    return ai_error(fmt::format("{} service error ({})", label, status), "This is a provider-side issue. Try again later.");
  return ai_error(fmt::format("{} API error ({})", label, status), "Check your AI configuration and try again");
}

AppError compat_send_error(std::string_view label, const http::HttpError& failure) {
  // The timeout reason contains did not respond in time, a transient marker; other failures log
  // the detail at debug level and show only the description.
  if (failure.is_timeout())
    return ai_error("AI provider did not respond in time", "Try a simpler question or increase LUMVEXDB_AI_TIMEOUT_SECS");
  log::emit(log::Level::Debug, kOpenaiCompatLog, "AI provider send_error", {{"provider", std::string(label)}, {"error", failure.detail}});
  return ai_error(fmt::format("Cannot reach {} API: {}", label, failure.description),
                  "Check network connectivity and LUMVEXDB_AI_BASE_URL");
}

std::optional<AppError> refuse_unsafe_credential(std::string_view label, std::string_view value) {
  // Returns no error when the value may go into a header; the error names only the label, never
  // the rejected value.
  if (http::is_safe_header_value(value)) return std::nullopt;
  return ai_error(fmt::format("{} credential holds a control character and cannot be sent", label),
                  "Check that LUMVEXDB_AI_API_KEY is set correctly");
}

}  // namespace lumvex::ai
