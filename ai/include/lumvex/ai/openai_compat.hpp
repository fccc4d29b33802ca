#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/http/async_client.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::ai {

// Bounds on what a provider may send: a bad endpoint must not exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
inline constexpr std::size_t kMaxEventLineBytes = 1u << 20;
inline constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;

struct CompatClient {
  std::string label;
  http::AsyncHttpClientPtr http;
};

struct CompatRequest {
  std::vector<http::Header> headers;
  std::string url;
  std::string model;
  bool omit_model = false;
};

// The HTTP client of every AI provider: `timeout_secs` total (0: none), a stall guard.
http::AsyncHttpClientPtr new_ai_http_client(std::uint64_t timeout_secs);
CompatClient new_compat_client(std::uint64_t timeout_secs, std::string label);

JsonValue build_chat_messages(std::string_view system_prompt, const std::vector<ChatMessage>& messages);
JsonValue sql_messages(std::string_view prompt);

AsyncResult<AiResponse> compat_send_chat(const CompatClient& client, CompatRequest request, JsonValue messages);
AsyncResult<AiResponse> compat_stream_chat(const CompatClient& client, CompatRequest request, JsonValue messages,
                                           DeltaSender delta_sender);

AppError compat_status_error(std::string_view label, int status, std::string_view body);
AppError compat_send_error(std::string_view label, const http::HttpError& failure);

// The error for a credential that cannot travel in a header, or nothing when it can.
std::optional<AppError> refuse_unsafe_credential(std::string_view label, std::string_view value);

}  // namespace lumvex::ai
