#pragma once
#include "lumvex/ai/openai_compat.hpp"

namespace lumvex::ai {

// What every OpenAI-style provider shares: the three calls over the compat exchange. A
// provider supplies its request (URL, credentials) and its id.
class CompatProviderBase : public AiProvider {
 public:
  AsyncResult<std::vector<std::string>> list_models() const override;
  AsyncResult<AiResponse> generate_sql(std::string model, std::string prompt) const override;
  AsyncResult<AiResponse> chat(std::string model, std::vector<ChatMessage> messages,
                               std::string system_prompt) const override;
  AsyncResult<AiResponse> chat_stream(std::string model, std::vector<ChatMessage> messages, std::string system_prompt,
                                      DeltaSender delta_sender) const override;

 protected:
  explicit CompatProviderBase(CompatClient client) : client_(std::move(client)) {}
  virtual AsyncResult<CompatRequest> compat_request(std::string model) const = 0;
  const CompatClient& client() const noexcept { return client_; }

 private:
  CompatClient client_;
};

// Bearer header of a key or token, refused when it holds a control character.
Result<http::Header> bearer_header(std::string_view label, std::string_view secret);

}  // namespace lumvex::ai
