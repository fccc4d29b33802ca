#include "compat_provider.hpp"

namespace lumvex::ai {

Result<http::Header> bearer_header(std::string_view label, std::string_view secret) {
  if (auto refused = refuse_unsafe_credential(label, secret)) return std::unexpected(std::move(*refused));
  return http::Header{"Authorization", "Bearer " + std::string(secret)};
}

AsyncResult<std::vector<std::string>> CompatProviderBase::list_models() const {
  co_return std::vector<std::string>{model()};
}

AsyncResult<AiResponse> CompatProviderBase::generate_sql(std::string model, std::string prompt) const {
  auto messages = sql_messages(prompt);
  auto req = co_await compat_request(std::move(model));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto out = co_await compat_send_chat(client_, std::move(*req), std::move(messages));
  if (out) out->provider = id();
  co_return out;
}

AsyncResult<AiResponse> CompatProviderBase::chat(std::string model, std::vector<ChatMessage> messages,
                                                 std::string system_prompt) const {
  auto arr = build_chat_messages(system_prompt, messages);
  auto req = co_await compat_request(std::move(model));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto out = co_await compat_send_chat(client_, std::move(*req), std::move(arr));
  if (out) out->provider = id();
  co_return out;
}

AsyncResult<AiResponse> CompatProviderBase::chat_stream(std::string model, std::vector<ChatMessage> messages,
                                                        std::string system_prompt, DeltaSender delta_sender) const {
  DeltaSender sender = std::move(delta_sender);
  auto arr = build_chat_messages(system_prompt, messages);
  auto req = co_await compat_request(std::move(model));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto out = co_await compat_stream_chat(client_, std::move(*req), std::move(arr), std::move(sender));
  if (out) out->provider = id();
  co_return out;
}

}  // namespace lumvex::ai
