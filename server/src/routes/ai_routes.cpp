// GET /api/ai/providers, POST /api/ai/generate-sql, POST /api/ai/chat.
#include <string>
#include <utility>

#include "lumvex/core/database_type.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/ops/ai/prompt.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/sdk/ai_reload.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/settings_support.hpp"

namespace lumvex::server::routes {

namespace {

// Both AI POST handlers refuse a body larger than this (1 MiB, 1048576 bytes) with an Internal
// "Request too large" error before they parse any JSON.
constexpr std::size_t kAiBodyLimit = 1048576;

// Returned both when no provider registry exists and when no engine builder is installed, so in
// either case the caller gets the same hint to set the API key.
AppError no_ai_provider() {
  return errors::AIServiceError{"No AI provider configured", "Set LUMVEXDB_AI_API_KEY environment variable"};
}

// The message repeats the requested id and points the caller at the providers listing. Both the
// SQL and the chat handlers return it when the engine's registry has no provider with that id.
AppError provider_not_found(std::string_view id) {
  return errors::AIServiceError{"AI provider '" + std::string(id) + "' not found",
                                "Use /api/ai/providers to list available providers"};
}

// Writes one provider as an object with the keys provider_type, display_name and models, in that
// order; models is an array of plain strings.
void write_provider_info(JsonWriter& w, const ops::ProviderInfo& p) {
  w.begin_object();
  w.key("provider_type");
  w.value(p.provider_type);
  w.key("display_name");
  w.value(p.display_name);
  w.key("models");
  w.begin_array();
  for (const auto& m : p.models) w.value(m);
  w.end_array();
  w.end_object();
}

// Writes JSON null when the provider reported no usage. Otherwise it copies the three counters
// into the response record type and lets json_write serialize it.
void write_token_usage(JsonWriter& w, const std::optional<ai::TokenUsage>& usage) {
  if (!usage) {
    w.null();
    return;
  }
  json_write(w, TokenUsage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens});
}

// "AI not configured" comes before anything about the session.
AsyncResult<ops::AiEngine> engine_for(ContextPtr ctx, std::string token) {
  // A settings-aware builder is preferred whenever one is installed, and its result is returned as
  // is, whether it succeeded or failed. The plain ai_engine factory is used only when no such
  // builder exists.
  auto registry = ctx->ai_registry ? ctx->ai_registry() : nullptr;
  if (!registry) co_return fail(no_ai_provider());
  if (ctx->ai_engine_with_settings) {
    auto building = ctx->ai_engine_with_settings(std::move(token));
    co_return co_await std::move(building);
  }
  if (!ctx->ai_engine) co_return fail(no_ai_provider());
  co_return ctx->ai_engine(token);
}

// A null registry gives enabled false with an empty providers array instead of an error, so an
// unconfigured server still answers 200 with the usual shape.
HttpResponse providers_status(const std::shared_ptr<const ops::ProviderRegistry>& registry) {
  auto providers = registry ? registry->list() : std::vector<ops::ProviderInfo>{};
  const bool enabled = registry != nullptr;
  return data_response([&](JsonWriter& w) {
    w.begin_object();
    w.key("enabled");
    w.value(enabled);
    w.key("providers");
    w.begin_array();
    for (const auto& p : providers) write_provider_info(w, p);
    w.end_array();
    w.end_object();
  });
}

// Without providers, the ones the caller's stored AI settings name are made first, so
// settings saved before a restart work as soon as the page asks for them. Server mode
// never installs one user's settings for every user of the gateway.
Task<HttpResponse> list_ai_providers_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  auto registry = ctx->ai_registry ? ctx->ai_registry() : nullptr;
  // The stored settings are loaded only in standalone mode, with an SDK present and no registry
  // yet. In every other case the current status is returned as it is.
  if (registry || !ctx->sdk || !state.standalone) co_return providers_status(registry);
  auto caller = co_await request_caller(ctx, req, state.standalone);
  if (!caller) co_return api_error_response(caller.error());
  // The reload is given the caller's own namespace, which request_caller resolved from the
  // request, so only that caller's stored settings are read.
  auto activating = sdk::reload_ai_from_settings(*ctx->sdk, std::move(caller->ns), false);
  auto reply = co_await std::move(activating);
  if (!reply) co_return api_error_response(reply.error());
  // The registry is read again because the reload may have installed one; if it did, the reply has
  // the normal status shape.
  registry = ctx->ai_registry ? ctx->ai_registry() : nullptr;
  if (registry) co_return providers_status(registry);
  // If the reload succeeded but still left no registry, the reload's own reply is sent in place of
  // the status object.
  co_return data_response(std::move(*reply));
}

Task<HttpResponse> generate_sql_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  // The steps run in this order: session token, size limit, JSON parse, engine, provider lookup,
  // schema context, then the model call. The first failure ends the request with its error.
  if (body_over_limit(req, kAiBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_generate_sql_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid request: " + body.error().message()));
  auto building_engine = engine_for(ctx, *token);
  auto engine = co_await std::move(building_engine);
  if (!engine) co_return api_error_response(engine.error());
  auto provider = engine->registry->get(body->provider);
  if (!provider) co_return api_error_response(provider_not_found(body->provider));
  // One context result provides both the schema text placed in the prompt and the summary and
  // truncation warning returned to the client.
  auto building = ops::build_schema_context(*engine, body->schema, std::nullopt);
  auto context = co_await std::move(building);
  if (!context) co_return api_error_response(context.error());
  // The prompt holds the instruction lines, a blank line, the schema context, then "Question:
  // <question>", and ends with "SQL:" so that the model goes on with the query itself. For
  // example, "count users" gives "...\n\nQuestion: count users\n\nSQL:".
  std::string prompt =
      "Given the following database schema, write a SQL query to answer this question.\n"
      "Only output the SQL query, no explanation.\n\n" +
      (*context)->context + "\n\nQuestion: " + body->question + "\n\nSQL:";
  auto asking = provider->generate_sql(body->model, std::move(prompt));
  auto answer = co_await std::move(asking);
  if (!answer) co_return api_error_response(answer.error());
  // The lambda captures by reference; the reference is valid because context stays alive until
  // data_response returns.
  const auto& ctx_value = **context;
  co_return data_response([&](JsonWriter& w) {
    w.begin_object();
    w.key("sql");
    w.value(answer->content);
    w.key("schema_summary");
    w.value(ctx_value.summary);
    w.key("truncation_warning");
    // The truncation_warning key is always written and holds null when the schema context carries
    // no warning.
    if (ctx_value.truncation_warning)
      w.value(*ctx_value.truncation_warning);
    else
      w.null();
    w.key("tokens_used");
    write_token_usage(w, answer->usage);
    w.key("model");
    w.value(answer->model);
    w.key("provider");
    w.value(answer->provider);
    w.end_object();
  });
}

Task<HttpResponse> ai_chat_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kAiBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_chat_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid request: " + body.error().message()));
  auto building_engine = engine_for(ctx, *token);
  auto engine = co_await std::move(building_engine);
  if (!engine) co_return api_error_response(engine.error());
  std::vector<ai::ChatMessage> messages;
  for (const auto& m : body->messages) {
    // Each role is checked before the provider is looked up. The first invalid role ends the
    // request with that error, and no message is sent to any provider.
    if (auto ok = ops::validate_message_role(m.role); !ok) co_return api_error_response(ok.error());
    messages.push_back(ai::ChatMessage{m.role, m.content});
  }
  auto provider = engine->registry->get(body->provider);
  if (!provider) co_return api_error_response(provider_not_found(body->provider));
  auto building = ops::build_schema_context(*engine, body->schema, std::nullopt);
  auto context = co_await std::move(building);
  if (!context) co_return api_error_response(context.error());
  // The database display name comes from the driver's database type. It is used both in the system
  // prompt and in the refusal text below.
  const std::string db_name(display_name(engine->driver->database_type()));
  auto system_prompt = ops::build_system_prompt(db_name, "chat", (*context)->context);
  auto asking = provider->chat(body->model, std::move(messages), std::move(system_prompt));
  auto answer = co_await std::move(asking);
  if (!answer) co_return api_error_response(answer.error());
  std::string reply = std::move(answer->content);
  // When the reply contains code in a language that ops treats as off scope, a warning is logged
  // with the language, provider and model, and the reply is replaced with a refusal. The usage,
  // model and provider are still reported from the original answer.
  if (auto tag = ops::find_off_scope_code_language(reply)) {
    log::emit(log::Level::Warn, "ravidude.scope",
              "blocked off-topic response (language=" + *tag + ", provider=" + body->provider +
                  ", model=" + body->model + ")");
    reply = ops::off_scope_refusal(db_name);
  }
  const auto& ctx_value = **context;
  co_return data_response([&](JsonWriter& w) {
    w.begin_object();
    w.key("response");
    w.value(reply);
    w.key("schema_summary");
    w.value(ctx_value.summary);
    w.key("truncation_warning");
    if (ctx_value.truncation_warning)
      w.value(*ctx_value.truncation_warning);
    else
      w.null();
    w.key("tokens_used");
    write_token_usage(w, answer->usage);
    w.key("model");
    w.value(answer->model);
    w.key("provider");
    w.value(answer->provider);
    w.end_object();
  });
}

}  // namespace

// Each handler is added under its own function name, together with the shared context.
void register_ai_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "list_ai_providers_handler", &list_ai_providers_handler, ctx);
  add_handler(registry, "generate_sql_handler", &generate_sql_handler, ctx);
  add_handler(registry, "ai_chat_handler", &ai_chat_handler, ctx);
}

}  // namespace lumvex::server::routes
