#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/ai/config.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/async/channel.hpp"

namespace lumvex::ai {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct TokenUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool operator==(const TokenUsage&) const = default;
};

struct AiResponse {
  std::string content;
  std::string model;
  std::string provider;
  std::optional<TokenUsage> usage;
};

// The sending end of the caller's bounded channel of answer pieces.
using DeltaSender = async::ChannelSender<std::string>;

inline constexpr std::string_view kSqlSystemPrompt = "You are a SQL expert. Output only valid SQL, no explanation.";

// Shared read-only between tasks; the provider must outlive the tasks it returns.
class AiProvider {
 public:
  virtual ~AiProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string display_name() const = 0;
  virtual std::string model() const = 0;
  virtual AsyncResult<std::vector<std::string>> list_models() const = 0;
  virtual AsyncResult<AiResponse> generate_sql(std::string model, std::string prompt) const = 0;
  virtual AsyncResult<AiResponse> chat(std::string model, std::vector<ChatMessage> messages,
                                       std::string system_prompt) const = 0;
  virtual AsyncResult<AiResponse> chat_stream(std::string model, std::vector<ChatMessage> messages,
                                              std::string system_prompt, DeltaSender delta_sender) const = 0;
};
using AiProviderBox = std::unique_ptr<AiProvider>;

class AiProviderFactory {
 public:
  virtual ~AiProviderFactory() = default;
  virtual std::string id() const = 0;
  virtual std::string display_name() const = 0;
  virtual AsyncResult<AiProviderBox> create(const AiConfig& config) const = 0;
};

// Provider id to factory; exact, case-sensitive ids.
class AiProviderRegistry {
 public:
  void register_factory(std::shared_ptr<const AiProviderFactory> factory);
  std::size_t size() const noexcept;
  const AiProviderFactory* find(const std::string& id) const;
  // Nothing when no factory has the configuration's provider id (logged as a WARN).
  Task<std::optional<Result<AiProviderBox>>> create_provider(const AiConfig& config) const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const AiProviderFactory>>> factories_;
};

}  // namespace lumvex::ai
