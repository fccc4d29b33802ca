#include "lumvex/ai/anthropic.hpp"

#include "lumvex/ai/openai_compat.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "sse.hpp"
#include "text.hpp"
#include "ai_error.hpp"
#include "usage.hpp"

namespace lumvex::ai {

namespace {
constexpr std::string_view kAnthropicLog = "lumvexdb_ai::anthropic";


// Non-negative integer counts kept as 32 bits (higher bits dropped).
std::optional<std::uint32_t> count32(const JsonValue* v) {
  auto n = json_unsigned(v);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

class AnthropicProvider final : public AiProvider {
 public:
  AnthropicProvider(SecretString key, std::string base_url, std::string model, http::AsyncHttpClientPtr http)
      : api_key_(std::move(key)), base_url_(std::move(base_url)), model_(std::move(model)), http_(std::move(http)) {}

  std::string id() const override { return "anthropic"; }
  std::string display_name() const override { return "Anthropic"; }
  std::string model() const override { return model_; }
  AsyncResult<std::vector<std::string>> list_models() const override { co_return std::vector<std::string>{model_}; }

  AsyncResult<AiResponse> generate_sql(std::string model, std::string prompt) const override {
    std::vector<ChatMessage> one;
    one.push_back(ChatMessage{"user", std::move(prompt)});
    std::string system(kSqlSystemPrompt);
    co_return co_await send_messages(std::move(model), std::move(one), std::move(system));
  }
  AsyncResult<AiResponse> chat(std::string model, std::vector<ChatMessage> messages,
                               std::string system_prompt) const override {
    co_return co_await send_messages(std::move(model), std::move(messages), std::move(system_prompt));
  }
  AsyncResult<AiResponse> chat_stream(std::string model, std::vector<ChatMessage> messages, std::string system_prompt,
                                      DeltaSender delta_sender) const override;

 private:
  Result<http::AsyncRequest> request(const std::string& model, const std::vector<ChatMessage>& messages,
                                     const std::string& system, bool stream) const {
    if (!http::is_safe_header_value(api_key_.view()))
      return std::unexpected(ai_error("Anthropic credential holds a control character and cannot be sent",
                                      "Check that LUMVEXDB_AI_API_KEY is set correctly"));
    JsonValue body = JsonValue::object();
    body.set("model", JsonValue::string(model));
    body.set("max_tokens", JsonValue::integer(4096));
    body.set("system", JsonValue::string(system));
    JsonValue arr = JsonValue::array();
    for (const auto& m : messages) {
      JsonValue o = JsonValue::object();
      o.set("role", JsonValue::string(m.role));
      o.set("content", JsonValue::string(m.content));
      arr.as_array().push_back(std::move(o));
    }
    body.set("messages", std::move(arr));
    if (stream) body.set("stream", JsonValue::boolean(true));
    http::AsyncRequest r;
    r.url = base_url_ + "/v1/messages";
    r.headers = {{"x-api-key", std::string(api_key_.view())},
                 {"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"}};
    r.body = write_json(body);
    return r;
  }

  // Sends; maps a missing answer or a non-2xx status.
  Task<std::expected<http::AsyncResponse, AppError>> open(http::AsyncRequest r) const {
    auto sent = co_await http_->send(std::move(r));
    if (!sent) {
      if (sent.error().is_timeout())
        co_return std::unexpected(ai_error("AI provider did not respond in time",
                                           "Try a simpler question or increase LUMVEXDB_AI_TIMEOUT_SECS"));
      log::emit(log::Level::Debug, kAnthropicLog, "Anthropic send_error", {{"error", sent.error().detail}});
      co_return std::unexpected(ai_error("Cannot reach Anthropic API: " + sent.error().description,
                                         "Check network connectivity and LUMVEXDB_AI_BASE_URL"));
    }
    if (sent->status() < 200 || sent->status() > 299) {
      const int status = sent->status();
      auto text = co_await sent->read_all(kMaxErrorBodyBytes);
      co_return std::unexpected(anthropic_status_error(status, text ? text::lossy_utf8(*text) : ""));
    }
    co_return std::move(*sent);
  }

  AsyncResult<AiResponse> send_messages(std::string model, std::vector<ChatMessage> messages, std::string system) const {
    auto r = request(model, messages, system, false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto opened = co_await open(std::move(*r));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const std::string parse_action = "This may be a temporary provider issue. Try again.";
    auto body = co_await opened->read_all(kMaxAnswerBytes);
    if (!body) co_return std::unexpected(ai_error("Failed to parse Anthropic response: " + body.error().description, parse_action));
    auto doc = parse_json(*body);
    if (!doc) co_return std::unexpected(ai_error("Failed to parse Anthropic response: " + doc.error().message(), parse_action));
    const JsonValue* text_value = nullptr;
    if (const JsonValue* content = doc->find("content"); content && content->is_array() && !content->as_array().empty())
      text_value = content->as_array().front().find("text");
    if (!text_value || !text_value->is_string())
      co_return std::unexpected(ai_error("Anthropic response missing content", "Try rephrasing your question"));
    AiResponse out;
    out.content = text_value->as_string();
    if (const JsonValue* usage = doc->find("usage")) {
      TokenUsage u;
      if (usage->is_object()) {
        u.prompt_tokens = count32(usage->find("input_tokens"));
        u.completion_tokens = count32(usage->find("output_tokens"));
      }
      u.total_tokens = u.prompt_tokens.value_or(0) + u.completion_tokens.value_or(0);
      out.usage = u;
    }
    const JsonValue* m = doc->find("model");
    out.model = m && m->is_string() ? m->as_string() : model;
    out.provider = "anthropic";
    co_return out;
  }

  SecretString api_key_;
  std::string base_url_;
  std::string model_;
  http::AsyncHttpClientPtr http_;
};

AsyncResult<AiResponse> AnthropicProvider::chat_stream(std::string model, std::vector<ChatMessage> messages,
                                                       std::string system_prompt, DeltaSender delta_sender) const {
  DeltaSender sender = std::move(delta_sender);
  auto r = request(model, messages, system_prompt, true);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto opened = co_await open(std::move(*r));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  AiResponse out;
  out.model = model;
  out.provider = "anthropic";
  SseLines lines(kMaxEventLineBytes);
  auto stream_error = [](std::string what) { return ai_error("Stream error: " + what, "Try again"); };
  for (;;) {
    while (auto line = lines.next()) {
      auto payload = sse_data(*line);
      if (!payload) continue;
      auto event = parse_json(*payload);
      if (!event) continue;
      const JsonValue* type = event->find("type");
      if (!type || !type->is_string()) continue;
      const std::string& t = type->as_string();
      if (t == "message_start") {
        if (const JsonValue* msg = event->find("message")) {
          if (const JsonValue* m = msg->find("model"); m && m->is_string()) out.model = m->as_string();
          if (const JsonValue* usage = msg->find("usage")) {
            TokenUsage u;
            u.prompt_tokens = count32(usage->find("input_tokens")).value_or(0);
            u.completion_tokens = 0;
            u.total_tokens = u.prompt_tokens;
            out.usage = u;
          }
        }
      } else if (t == "message_delta") {
        if (const JsonValue* usage = event->find("usage"); usage && out.usage) {
          out.usage->completion_tokens = count32(usage->find("output_tokens")).value_or(0);
          out.usage->total_tokens = *out.usage->completion_tokens + out.usage->prompt_tokens.value_or(0);
        }
      } else if (t == "content_block_delta") {
        if (const JsonValue* delta = event->find("delta")) {
          if (const JsonValue* tx = delta->find("text"); tx && tx->is_string() && !tx->as_string().empty()) {
            if (out.content.size() + tx->as_string().size() > kMaxAnswerBytes)
              co_return std::unexpected(stream_error("answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes"));
            out.content += tx->as_string();
            if (sender && !co_await sender.send(tx->as_string())) sender.reset();
          }
        }
      } else if (t == "error") {
        // The service gave up mid-answer: what arrived so far is not the whole answer.
        std::string detail;
        if (const JsonValue* err = event->find("error")) {
          const JsonValue* et = err->find("type");
          const JsonValue* em = err->find("message");
          if (et && et->is_string()) detail = et->as_string();
          if (em && em->is_string()) detail += (detail.empty() ? "" : ": ") + em->as_string();
        }
        co_return std::unexpected(stream_error(detail.empty() ? "error event" : detail));
      }
    }
    if (lines.overflow())
      co_return std::unexpected(stream_error("event line exceeds " + std::to_string(kMaxEventLineBytes) + " bytes"));
    auto chunk = co_await opened->next_chunk();
    if (!chunk) co_return std::unexpected(stream_error(chunk.error().description));
    if (!*chunk) break;
    lines.feed(**chunk);
  }
  co_return out;
}
}  // namespace

AppError anthropic_status_error(int status, std::string_view body) {
  switch (status) {
    case 401:
      return ai_error("Anthropic API key is invalid or expired (401)", "Check that LUMVEXDB_AI_API_KEY is set correctly");
    case 403:
      return ai_error("Access denied by Anthropic (403)", "Verify your API key has the required permissions");
    case 404:
      return ai_error("Model not found (404)", "Check LUMVEXDB_AI_MODEL is a valid Anthropic model name");
    case 429:
      return ai_error("Rate limited by Anthropic (429)", "Wait a moment and try again");
    default:
      break;
  }
  if (status >= 500)
    return ai_error("Anthropic service error (" + std::to_string(status) + ")", "This is a provider-side issue. Try again later.");
  return ai_error("Anthropic API error (" + std::to_string(status) + "): " + std::string(text::utf8_prefix(body, 200)),
                  "Check your AI configuration and try again");
}

Result<std::unique_ptr<AiProvider>> new_anthropic_provider(const AiConfig& config) {
  std::string base = text::strip_trailing_slashes(config.base_url.value_or(std::string(kAnthropicDefaultBaseUrl)));
  auto http = new_ai_http_client(config.timeout_secs);
  if (!config.api_key)
    return std::unexpected(AppError(errors::AIServiceError{"Anthropic provider requires an API key",
                                                           "Set LUMVEXDB_AI_API_KEY or ANTHROPIC_API_KEY"}));
  return std::make_unique<AnthropicProvider>(*config.api_key, std::move(base), config.model, std::move(http));
}

}  // namespace lumvex::ai
