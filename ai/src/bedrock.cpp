#include "lumvex/ai/bedrock.hpp"

#include "bedrock_timeouts.hpp"


#include "lumvex/core/aws/event_stream.hpp"
#include "lumvex/core/aws/sigv4.hpp"
#include "lumvex/core/http/async_client.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "text.hpp"
#include "ai_error.hpp"
#include "usage.hpp"

namespace lumvex::ai {

namespace {

constexpr std::string_view kConstruct = "failed to construct request";
constexpr std::string_view kTimeout = "request has timed out";
constexpr std::string_view kDispatch = "dispatch failure";
constexpr std::string_view kResponse = "response error";
constexpr std::string_view kService = "service error";

constexpr std::size_t kMaxConverseBytes = 16u << 20;
constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;


BedrockFailure failure(std::string_view kind, std::optional<bool> transient, std::string cause = {}) {
  BedrockFailure f;
  f.kind = std::string(kind);
  f.transient = transient;
  if (!cause.empty()) f.causes.push_back(std::move(cause));
  return f;
}

BedrockFailure from_http_error(const http::HttpError& e) {
  switch (e.kind) {
    case http::HttpErrorKind::Timeout: return failure(kTimeout, true, e.description);
    case http::HttpErrorKind::BadRequest: return failure(kConstruct, false, e.description);
    case http::HttpErrorKind::TooLarge: return failure(kResponse, false, e.description);
    case http::HttpErrorKind::Connect:
    case http::HttpErrorKind::Tls:
    case http::HttpErrorKind::Transport:
    case http::HttpErrorKind::Cancelled: break;
  }
  return failure(kDispatch, true, e.description);
}

// "[a-z0-9-]{1,63}": the region becomes part of a host name.
bool valid_region(std::string_view r) {
  if (r.empty() || r.size() > 63) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string header_of(const std::vector<http::Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return h.value;
  }
  return {};
}

// "aws.protocols#ThrottlingException:http://…" and "ThrottlingException:…" both name
// ThrottlingException.
std::string bare_code(std::string c) {
  if (auto colon = c.find(':'); colon != std::string::npos) c.resize(colon);
  if (auto hash = c.rfind('#'); hash != std::string::npos) c = c.substr(hash + 1);
  return std::string(text::trim(c));
}

std::string json_text(const JsonValue* v) { return v && v->is_string() ? v->as_string() : std::string(); }

BedrockFailure service_failure(int status, const std::vector<http::Header>& headers, std::string_view body) {
  BedrockFailure f;
  f.kind = std::string(kService);
  f.code = bare_code(header_of(headers, "x-amzn-ErrorType"));
  if (auto doc = parse_json(body); doc && doc->is_object()) {
    if (f.code.empty()) f.code = bare_code(json_text(doc->find("__type")));
    f.message = json_text(doc->find("message"));
    if (f.message.empty()) f.message = json_text(doc->find("Message"));
  }
  std::string lower = text::to_lower(f.code);
  f.transient = status == 429 || status >= 500 || lower.find("throttling") != std::string::npos;
  return f;
}

JsonValue converse_body(const std::vector<ChatMessage>& messages, const std::string& system) {
  JsonValue arr = JsonValue::array();
  for (const auto& m : messages) {
    JsonValue block = JsonValue::object();
    block.set("text", JsonValue::string(m.content));
    JsonValue content = JsonValue::array();
    content.as_array().push_back(std::move(block));
    JsonValue msg = JsonValue::object();
    msg.set("role", JsonValue::string(m.role == "assistant" ? "assistant" : "user"));
    msg.set("content", std::move(content));
    arr.as_array().push_back(std::move(msg));
  }
  JsonValue sys_block = JsonValue::object();
  sys_block.set("text", JsonValue::string(system));
  JsonValue sys = JsonValue::array();
  sys.as_array().push_back(std::move(sys_block));
  JsonValue body = JsonValue::object();
  body.set("messages", std::move(arr));
  body.set("system", std::move(sys));
  return body;
}

// Explicit keys: nothing (use the chain) for no key or the settings page's reset state;
// an error for anything else that is not a complete pair.
std::expected<std::optional<aws::AwsCredentials>, AppError> explicit_keys(const std::optional<SecretString>& key) {
  if (!key) return std::optional<aws::AwsCredentials>();
  auto bad = [] {
    return std::unexpected(ai_error("AWS Bedrock keys must be a JSON object with access_key_id and secret_access_key",
                                    "Re-enter the AWS keys in Settings > AI"));
  };
  // A member given twice makes the text unreadable, whichever copy would win.
  bool repeated = false;
  {
    JsonReader reader(key->view());
    std::string compact;
    bool ok = reader.compact_value(compact, repeated) && reader.finish();
    secure_zero(compact.data(), compact.size());
    if (!ok || repeated) return bad();
  }
  auto doc = parse_json(key->view());
  if (!doc || !doc->is_object()) return bad();
  const JsonValue* ak = nullptr;
  const JsonValue* sk = nullptr;
  for (const auto& m : doc->as_object()) {
    const JsonValue** slot = m.name == "access_key_id" ? &ak : m.name == "secret_access_key" ? &sk : nullptr;
    if (!slot) continue;
    *slot = &m.value;
  }
  if (!ak || !sk || !ak->is_string() || !sk->is_string()) return bad();
  if (ak->as_string() == " " && sk->as_string().empty()) return std::optional<aws::AwsCredentials>();
  if (ak->as_string().empty() || sk->as_string().empty()) return bad();
  return std::optional<aws::AwsCredentials>(aws::AwsCredentials{
      SecretString(ak->as_string()), SecretString(sk->as_string()), std::nullopt, std::nullopt, "lumvexdb-desktop"});
}

struct BedrockSetup {
  std::string region;
  std::string endpoint;  // empty: derived from the region at call time
  bool fips = false;
  std::shared_ptr<aws::CredentialProvider> credentials;
  http::AsyncHttpClientPtr http;
};

class BedrockProvider final : public AiProvider {
 public:
  BedrockProvider(std::string model, std::shared_ptr<const BedrockSetup> client)
      : model_(std::move(model)), client_(std::move(client)) {}

  std::string id() const override { return "aws-bedrock"; }
  std::string display_name() const override { return "AWS Bedrock"; }
  std::string model() const override { return model_; }
  AsyncResult<std::vector<std::string>> list_models() const override { co_return std::vector<std::string>{model_}; }

  AsyncResult<AiResponse> generate_sql(std::string model, std::string prompt) const override {
    std::vector<ChatMessage> one;
    one.push_back(ChatMessage{"user", std::move(prompt)});
    co_return co_await converse(std::move(model), std::move(one), std::string(kSqlSystemPrompt));
  }
  AsyncResult<AiResponse> chat(std::string model, std::vector<ChatMessage> messages,
                               std::string system_prompt) const override {
    co_return co_await converse(std::move(model), std::move(messages), std::move(system_prompt));
  }
  AsyncResult<AiResponse> chat_stream(std::string model, std::vector<ChatMessage> messages, std::string system_prompt,
                                      DeltaSender delta_sender) const override;

 private:
  using Opened = std::expected<http::AsyncResponse, BedrockFailure>;

  // Signs and sends one operation; a non-2xx answer becomes a service failure. Never
  // repeated here: the retrying decorator is the one layer that repeats, with its back-off.
  Task<Opened> open(const std::string& model, const std::string& operation, const std::string& body,
                         bool stream) const {
    const BedrockSetup& c = *client_;
    if (!valid_region(c.region)) co_return std::unexpected(failure(kConstruct, false, "invalid region"));
    if (model == "." || model == "..") co_return std::unexpected(failure(kConstruct, false, "invalid model id"));
    std::string base = c.endpoint;
    if (base.empty())
      base = "https://bedrock-runtime" + std::string(c.fips ? "-fips." : ".") + c.region + ".amazonaws.com";
    std::string url = base + "/model/" + aws::uri_encode(model, false) + "/" + operation;

    auto provider = c.credentials;
    // The chain may read files and call metadata services: never on the I/O threads.
    auto job = [provider] { return provider->credentials(); };
    auto creds = co_await run_blocking(std::move(job));
    if (!creds) co_return std::unexpected(failure(kDispatch, false, creds.error()));

    http::AsyncRequest req;
    req.method = "POST";
    req.url = url;
    std::vector<aws::SigningHeader> given = {{"Content-Type", "application/json"},
                                             {"Accept", stream ? "application/vnd.amazon.eventstream"
                                                               : "application/json"}};
    aws::SigningParams params{c.region, "bedrock", &*creds, aws::SigningMode::Standard};
    auto added = aws::sigv4_sign(req.method, url, given, body, params);
    if (!added) co_return std::unexpected(failure(kConstruct, false, added.error()));
    for (auto& h : given) req.headers.push_back({std::move(h.name), std::move(h.value)});
    for (auto& h : *added) req.headers.push_back({std::move(h.name), std::move(h.value)});
    req.body = body;
    auto sent = co_await c.http->send(std::move(req));
    if (!sent) co_return std::unexpected(from_http_error(sent.error()));
    if (sent->status() < 200 || sent->status() > 299) {
      const int status = sent->status();
      auto text = co_await sent->read_all(kMaxErrorBodyBytes);
      co_return std::unexpected(service_failure(status, sent->headers(), text ? *text : std::string()));
    }
    co_return std::move(*sent);
  }


  AsyncResult<AiResponse> converse(std::string model, std::vector<ChatMessage> messages, std::string system) const {
    const std::string context = "Bedrock Converse API error";
    std::string body = write_json(converse_body(messages, system));
    auto opened = co_await open(model, "converse", body, false);
    if (!opened) co_return std::unexpected(bedrock_error_hint(context, opened.error()));
    auto text = co_await opened->read_all(kMaxConverseBytes);
    if (!text) co_return std::unexpected(bedrock_error_hint(context, from_http_error(text.error())));
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object())
      co_return std::unexpected(bedrock_error_hint(context, failure(kResponse, false, "unreadable answer")));
    const JsonValue* first = nullptr;
    if (const JsonValue* out = doc->find("output"))
      if (const JsonValue* msg = out->find("message"))
        if (const JsonValue* content = msg->find("content"); content && content->is_array() &&
                                                               !content->as_array().empty())
          first = &content->as_array().front();
    const JsonValue* t = first ? first->find("text") : nullptr;
    if (!t || !t->is_string())
      co_return std::unexpected(ai_error("Bedrock response missing text content", "Try rephrasing your question"));
    AiResponse r;
    r.content = t->as_string();
    r.model = model;
    r.provider = "aws-bedrock";
    if (const JsonValue* usage = doc->find("usage"); usage && usage->is_object()) {
      std::uint32_t in = json_u32(usage->find("inputTokens")).value_or(0);
      std::uint32_t out = json_u32(usage->find("outputTokens")).value_or(0);
      r.usage = TokenUsage{in, out, in + out};
    }
    co_return r;
  }

  std::string model_;
  std::shared_ptr<const BedrockSetup> client_;
};

// An exception or error frame inside the stream.
BedrockFailure stream_event_failure(const aws::EventMessage& m, std::string_view type) {
  BedrockFailure f;
  f.kind = std::string(kService);
  if (type == "exception") {
    f.code = std::string(m.header_text(":exception-type"));
    if (auto doc = parse_json(m.payload); doc && doc->is_object()) f.message = json_text(doc->find("message"));
  } else {
    f.code = std::string(m.header_text(":error-code"));
    f.message = std::string(m.header_text(":error-message"));
  }
  std::string lower = text::to_lower(f.code);
  f.transient = lower.find("throttling") != std::string::npos || lower.find("serviceunavailable") != std::string::npos ||
                lower.find("internalserver") != std::string::npos;
  return f;
}

AsyncResult<AiResponse> BedrockProvider::chat_stream(std::string model, std::vector<ChatMessage> messages,
                                                     std::string system_prompt, DeltaSender delta_sender) const {
  DeltaSender sender = std::move(delta_sender);
  std::string body = write_json(converse_body(messages, system_prompt));
  auto opened = co_await open(model, "converse-stream", body, true);
  if (!opened) {
    sender.reset();
    co_return std::unexpected(bedrock_error_hint("Bedrock ConverseStream error", opened.error()));
  }
  auto stream_failed = [&sender](const BedrockFailure& f) {
    sender.reset();
    return std::unexpected(bedrock_error_hint("Bedrock stream error", f));
  };
  std::string answer;
  std::uint32_t in_tokens = 0;
  std::uint32_t out_tokens = 0;
  aws::EventStreamDecoder decoder;
  for (;;) {
    auto next = decoder.next();
    if (!next) co_return stream_failed(failure(kResponse, false, next.error()));
    if (!*next) {
      auto chunk = co_await opened->next_chunk();
      if (!chunk) co_return stream_failed(from_http_error(chunk.error()));
      if (!*chunk) {
        if (decoder.pending() > 0) co_return stream_failed(failure(kResponse, false, "stream ended inside a frame"));
        break;
      }
      decoder.feed(**chunk);
      continue;
    }
    const aws::EventMessage& m = **next;
    std::string_view type = m.header_text(":message-type");
    if (type == "exception" || type == "error") co_return stream_failed(stream_event_failure(m, type));
    if (type != "event") continue;
    std::string_view event = m.header_text(":event-type");
    if (event != "contentBlockDelta" && event != "metadata") continue;
    auto doc = parse_json(m.payload);
    if (!doc || !doc->is_object()) co_return stream_failed(failure(kResponse, false, "unreadable event"));
    if (event == "contentBlockDelta") {
      const JsonValue* delta = doc->find("delta");
      const JsonValue* t = delta ? delta->find("text") : nullptr;
      if (!t || !t->is_string() || t->as_string().empty()) continue;
      answer += t->as_string();
      if (sender && !co_await sender.send(t->as_string())) sender.reset();
    } else if (const JsonValue* usage = doc->find("usage"); usage && usage->is_object()) {
      in_tokens = json_u32(usage->find("inputTokens")).value_or(0);
      out_tokens = json_u32(usage->find("outputTokens")).value_or(0);
    }
  }
  sender.reset();
  AiResponse r;
  r.content = std::move(answer);
  r.model = model;
  r.provider = "aws-bedrock";
  r.usage = TokenUsage{in_tokens, out_tokens, in_tokens + out_tokens};
  co_return r;
}

struct HintRow {
  std::vector<std::string_view> markers;
  std::string_view reason;  // empty: ": " and the kind text
  std::string_view action;
};

const std::vector<HintRow>& hint_rows() {
  static const std::vector<HintRow> rows = {
      {{"no credentials", "failed to load credentials"},
       ": no AWS credentials found. The AWS SDK could not locate any credentials (environment variables, config "
       "files, or EC2 instance metadata).",
       "If running in Docker on EC2: ensure the EC2 instance has an IAM role with Bedrock permissions, and the "
       "instance metadata hop limit is set to 2 (required for containers to reach IMDS). Fix: aws ec2 "
       "modify-instance-metadata-options --instance-id <id> --http-put-response-hop-limit 2. If running outside "
       "AWS: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables."},
      {{"accessdeniedexception"},
       ": access denied. The AWS credentials are valid but lack permission to invoke this Bedrock model.",
       "Ensure the IAM role/user has bedrock:InvokeModel and bedrock:InvokeModelWithResponseStream permissions. "
       "Also verify you have requested access to the model in the AWS Console (Bedrock > Model access)."},
      {{"resourcenotfoundexception", "is not found"},
       ": model not found.",
       "Check the model ID in LUMVEX_GATEWAY_AI_MODEL. Bedrock model IDs look like 'amazon.nova-lite-v1:0' or "
       "'anthropic.claude-3-haiku-20240307-v1:0'. Also ensure the model is available in your configured "
       "AWS_REGION."},
      {{"throttlingexception", "rate exceeded"},
       ": rate limited by Bedrock.",
       "Wait a moment and try again. If this persists, request a quota increase in the AWS Console (Service Quotas > "
       "Amazon Bedrock)."},
      {{"validationexception"},
       {},
       "Check that the model ID and request format are correct. Some models require specific content types or "
       "message formats."},
  };
  return rows;
}

}  // namespace

std::string BedrockFailure::description() const {
  std::string d = kind;
  for (const std::string* part : {&code, &message})
    if (!part->empty()) d += ": " + *part;
  for (const auto& c : causes) d += ": " + c;
  return d;
}

AppError bedrock_error_hint(std::string_view context, const BedrockFailure& f) {
  const std::string lower = text::to_lower(f.description());
  errors::AIServiceError e;
  e.transient = f.transient;
  for (const auto& row : hint_rows()) {
    bool hit = false;
    for (auto m : row.markers) hit = hit || lower.find(m) != std::string::npos;
    if (!hit) continue;
    e.reason = std::string(context) + (row.reason.empty() ? ": " + f.kind : std::string(row.reason));
    e.action = std::string(row.action);
    return e;
  }
  e.reason = std::string(context) + ": " + f.kind;
  e.action = "Check AWS credentials, region, and model access.";
  return e;
}

AsyncResult<AiProviderBox> new_bedrock_provider(const AiConfig& config, aws::EnvLookup env) {
  const BedrockTimeouts defaults{};
  co_return co_await new_bedrock_provider(config, std::move(env), defaults);
}

AsyncResult<AiProviderBox> new_bedrock_provider(const AiConfig& config, aws::EnvLookup env, BedrockTimeouts timeouts) {
  if (!config.region)
    co_return std::unexpected(
        ai_error("AWS Bedrock requires a region", "Enter an AWS region (e.g. us-east-1) in Settings > AI"));
  auto keys = explicit_keys(config.api_key);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto setup = std::make_shared<BedrockSetup>();
  setup->region = *config.region;
  setup->endpoint = aws::resolve_endpoint(env, "BEDROCK_RUNTIME").value_or("");
  setup->fips = aws::env_true(env, "AWS_USE_FIPS_ENDPOINT");
  setup->credentials = *keys ? aws::static_credentials(std::move(**keys)) : aws::default_credential_chain(env);
  http::AsyncClientOptions o;
  // AWS's own client bounds nothing here, so a stalled stream would hold a chat turn for ever.
  o.connect_timeout = timeouts.connect;
  o.stall_timeout = timeouts.stall;
  if (auto ca = env("AWS_CA_BUNDLE"); ca && !ca->empty()) o.ca_file = *ca;
  setup->http = std::make_shared<const http::AsyncHttpClient>(std::move(o));
  co_return std::make_unique<BedrockProvider>(config.model, std::move(setup));
}

AsyncResult<AiProviderBox> new_bedrock_provider(const AiConfig& config) {
  co_return co_await new_bedrock_provider(config, aws::process_env());
}

}  // namespace lumvex::ai
