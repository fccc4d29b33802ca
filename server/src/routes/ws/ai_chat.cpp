// GET /api/ws/ai-chat: streamed chat turns and the autonomous agent turn.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lumvex/core/database_type.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/ops/ai/agent.hpp"
#include "lumvex/ops/ai/prompt.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "routes/route_support.hpp"
#include "routes/ws/ws_route.hpp"
#include "routes/ws/ws_socket.hpp"

namespace lumvex::server::routes {

namespace {

namespace asio = boost::asio;
using ws::WsSocket;

// ---- messages ----

struct Msg {
  std::string text;
  JsonWriter w{text};
  explicit Msg(std::string_view type) {
    w.begin_object();
    w.key("type");
    w.value(type);
  }
  Msg& str(std::string_view key, std::string_view v) {
    w.key(key);
    w.value(v);
    return *this;
  }
  std::string done() {
    w.end_object();
    return std::move(text);
  }
};

std::string status_message(std::string_view state) { return Msg("status").str("state", state).done(); }

std::string progress_message(const ops::SchemaProgress& p) {
  Msg m("status");
  m.str("state", "loading_schema");
  m.w.key("percent");
  m.w.value(static_cast<std::uint64_t>(p.percent > 255 ? 255 : p.percent));
  m.str("phase", p.phase);
  return m.done();
}

std::string chunk_message(std::string_view content) { return Msg("chunk").str("content", content).done(); }

std::string error_message(std::string_view reason, std::string_view action) {
  return Msg("error").str("reason", reason).str("action", action).done();
}

void write_usage(JsonWriter& w, const std::optional<ai::TokenUsage>& usage) {
  if (!usage) {
    w.null();
    return;
  }
  json_write(w, TokenUsage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens});
}

std::string response_end_message(const ai::AiResponse& answer, bool with_sql) {
  Msg m("response_end");
  m.str("content", answer.content);
  if (with_sql) {
    m.w.key("sql");
    if (auto sql = ops::extract_sql_blocks(answer.content))
      m.w.value(*sql);
    else
      m.w.null();
  }
  m.w.key("tokens_used");
  write_usage(m.w, answer.usage);
  m.str("model", answer.model).str("provider", answer.provider);
  return m.done();
}

std::string query_result_message(const ops::agent_event::QueryRows& e) {
  Msg m("query_result");
  m.str("sql", e.sql);
  m.w.key("columns");
  m.w.begin_array();
  for (const auto& c : e.result.columns) json_write(m.w, c);
  m.w.end_array();
  std::string out = m.done();
  // The rows go in as the driver wrote them.
  out.pop_back();
  out += R"(,"rows":[)";
  e.result.rows.append_text(out, 0, e.result.rows.size());
  out += R"(],"execution_time_ms":)" + std::to_string(e.result.execution_time_ms) + R"(,"total_rows":)";
  out += e.result.total_rows ? std::to_string(*e.result.total_rows) : std::string("null");
  out += '}';
  return out;
}

std::string event_message(const ops::AgentEvent& event) {
  namespace ev = ops::agent_event;
  if (const auto* c = std::get_if<ev::Chunk>(&event)) return chunk_message(c->content);
  if (const auto* q = std::get_if<ev::QueryExecute>(&event)) return Msg("query_execute").str("sql", q->sql).done();
  if (const auto* r = std::get_if<ev::QueryRows>(&event)) return query_result_message(*r);
  if (const auto* a = std::get_if<ev::QueryAffected>(&event)) {
    Msg m("query_affected");
    m.str("sql", a->sql);
    m.w.key("affected_rows");
    m.w.value(a->affected_rows);
    m.w.key("execution_time_ms");
    m.w.value(a->execution_time_ms);
    return m.done();
  }
  if (const auto* c = std::get_if<ev::ConfirmRequest>(&event)) {
    Msg m("confirm_request");
    m.str("request_id", c->request_id).str("sql", c->sql);
    m.w.key("dangers");
    m.w.begin_array();
    for (const auto& d : c->dangers) m.w.value(d);
    m.w.end_array();
    return m.done();
  }
  if (const auto* e = std::get_if<ev::QueryError>(&event)) return Msg("query_error").str("sql", e->sql).str("error", e->error).done();
  return response_end_message(std::get<ev::ResponseEnd>(event).answer, false);
}

Task<void> send(WsSocket& ws, std::string text) {
  auto sent = co_await ws.send_text(text);
  (void)sent;  // a broken connection is noticed at the next read
}

Task<void> send_ai_turn_error(WsSocket& ws, const AppError& error) {
  std::string text;
  if (const auto* ai = std::get_if<errors::AIServiceError>(&error.variant()))
    text = error_message(ai->reason, ai->action);
  else
    text = error_message(error.message(), "Try again or check your configuration");
  co_await send(ws, std::move(text));
}

// ---- what reaches the session loop ----

struct AgentFinished {
  Result<ops::SchemaContextPtr> outcome = fail(AppError::internal("unfinished"));
};
struct EventsClosed {};
using SessionInput = std::variant<ws::WsMessage, ops::AgentEvent, ops::SchemaProgress, AgentFinished, EventsClosed>;
// Socket messages carry turn 0; a turn's own items its number, so nothing late from one
// turn is taken for another's.
struct SessionItem {
  std::uint64_t turn = 0;
  SessionInput input;
};
using Inbox = async::Channel<SessionItem>;

// Tells a running turn, at once, that the socket has ended; the reader may still wait to
// queue the news in the inbox.
class SocketEnd {
 public:
  void end() {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      hook = std::move(on_end_);
      on_end_ = nullptr;
    }
    if (hook) hook();
  }
  // Runs `hook` when the socket ends; false (and no hook kept) when it already has.
  bool watch(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    on_end_ = std::move(hook);
    return true;
  }
  void unwatch() {
    std::lock_guard lk(mu_);
    on_end_ = nullptr;
  }
  bool ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  std::function<void()> on_end_;
};

// Moves the socket's messages into the inbox. The socket itself reads on whatever this
// waits for, so pings are answered; what it holds is bounded in bytes, each message
// counted until the loop drops it.
Task<void> read_socket(std::shared_ptr<WsSocket> socket, std::shared_ptr<Inbox> inbox,
                       std::shared_ptr<SocketEnd> end) {
  for (;;) {
    auto msg = co_await socket->read();
    const bool more = msg.kind == ws::WsReadKind::Text || msg.kind == ws::WsReadKind::Binary;
    if (!more) end->end();
    SessionItem item{0, std::move(msg)};
    if (!co_await inbox->send(std::move(item))) co_return;
    if (!more) co_return;
  }
}

// ---- the request ----

struct ChatRequest {
  std::string schema = "public";
  std::string provider;
  std::string model;
  std::vector<ChatMessageInput> messages;
  std::optional<std::vector<std::string>> focused_tables;
  std::optional<std::string> mode;
  bool review_all = false;
};

const JsonValue* member(const JsonValue& v, std::string_view name) { return v.is_object() ? v.find(name) : nullptr; }

std::optional<std::string> string_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// ---- the streamed chat turn ----

AppError provider_not_found(std::string_view id) {
  return errors::AIServiceError{"AI provider '" + std::string(id) + "' not found",
                                "Use /api/ai/providers to list available providers"};
}

struct TurnContext {
  ops::SchemaContextPtr schema;
  ai::AiResponse answer;
};

Task<void> forward_progress(std::shared_ptr<WsSocket> socket, async::ChannelReceiver<ops::SchemaProgress> progress,
                            std::shared_ptr<async::Channel<bool>> done) {
  for (;;) {
    auto item = co_await progress.receive();
    if (!item) break;
    co_await send(*socket, progress_message(*item));
  }
  (void)done->try_send(true);
}

struct ProviderOutcome {
  Result<ai::AiResponse> answer = fail(AppError::internal("no answer"));
};

// The provider call. A terminal cancel fails its pending wait, or throws at its next one;
// either way the dropped response closes the provider connection, and `done` gets a value.
Task<void> stream_from_provider(std::shared_ptr<const ai::AiProvider> provider, std::string model,
                                std::vector<ai::ChatMessage> messages, std::string system, ai::DeltaSender sender,
                                std::shared_ptr<async::Channel<ProviderOutcome>> done) {
  ProviderOutcome out;
  try {
    auto call = provider->chat_stream(std::move(model), std::move(messages), std::move(system), std::move(sender));
    out.answer = co_await std::move(call);
  } catch (const boost::system::system_error&) {
    out.answer = fail(AppError::internal("the provider call was cancelled"));
  }
  (void)done->try_send(std::move(out));
}

// Schema context with its progress on the socket.
AsyncResult<ops::SchemaContextPtr> context_with_progress(std::shared_ptr<WsSocket> socket, ops::AiEngine engine,
                                                         std::string schema,
                                                         std::optional<std::vector<std::string>> focus) {
  auto [tx, rx] = async::make_channel<ops::SchemaProgress>(ops::kProgressCapacity);
  auto done = std::make_shared<async::Channel<bool>>(1);
  auto ex = co_await asio::this_coro::executor;
  auto forwarding = forward_progress(socket, std::move(rx), done);
  asio::co_spawn(ex, std::move(forwarding), asio::detached);
  engine = ops::ai_engine_with_progress(std::move(engine), std::move(tx));
  auto building = ops::build_schema_context(engine, std::move(schema), std::move(focus));
  auto built = co_await std::move(building);
  engine.progress.reset();  // the forwarder ends once it has sent what is queued
  (void)co_await done->receive();
  co_return built;
}

std::vector<ai::ChatMessage> provider_messages(const std::vector<ChatMessageInput>& in) {
  std::vector<ai::ChatMessage> out;
  out.reserve(in.size());
  for (const auto& m : in) out.push_back(ai::ChatMessage{m.role, m.content});
  return out;
}

// None when the socket ended during the turn: the provider call is then cancelled and
// nothing more is sent.
AsyncResult<std::optional<TurnContext>> run_streamed_chat_turn(std::shared_ptr<WsSocket> socket,
                                                               std::shared_ptr<SocketEnd> end, ops::AiEngine engine,
                                                               const ChatRequest& req) {
  for (const auto& m : req.messages)
    if (auto ok = ops::validate_message_role(m.role); !ok) co_return fail(std::move(ok.error()));
  auto provider = engine.registry->get(req.provider);
  if (!provider) {
    AppError missing = provider_not_found(req.provider);
    co_return fail(std::move(missing));
  }
  const std::string db_name(display_name(engine.driver->database_type()));
  auto building = context_with_progress(socket, engine, req.schema, req.focused_tables);
  auto context = co_await std::move(building);
  if (!context) co_return fail(std::move(context.error()));
  auto prompt = ops::build_system_prompt(db_name, req.mode.value_or("chat"), (*context)->context);

  auto [delta_tx, delta_rx] = async::make_channel<std::string>(64);
  const std::optional<TurnContext> socket_ended;
  if (end->ended()) co_return socket_ended;  // gone while the schema context was built
  auto done = std::make_shared<async::Channel<ProviderOutcome>>(1);
  auto ex = co_await asio::this_coro::executor;
  // On a strand of its own, so the cancel is emitted where the call runs.
  auto strand = asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto call = stream_from_provider(provider, req.model, provider_messages(req.messages), std::move(prompt),
                                   std::move(delta_tx), done);
  asio::co_spawn(strand, std::move(call), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  std::function<void()> cancel_call = [strand, signal] {
    asio::dispatch(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  // A closed socket stops the call at once (cost, a held worker), not when it would end.
  if (!end->watch(cancel_call)) cancel_call();
  // Pieces pass the fence gate; after a failed send they are still taken, so the provider
  // never waits on a full channel.
  ops::FenceGate gate;
  bool forwarding = true;
  for (;;) {
    auto piece = co_await delta_rx.receive();
    if (!piece) break;
    auto out = gate.feed(*piece);
    if (forwarding && !out.empty() && !end->ended()) {
      const std::string text = chunk_message(out);
      forwarding = !co_await socket->send_text(text);
    }
  }
  auto outcome = co_await done->receive();
  end->unwatch();
  if (!outcome || end->ended()) {
    cancel_call();  // a no-op when the call has ended
    co_return socket_ended;
  }
  if (!outcome->answer) co_return fail(std::move(outcome->answer.error()));
  ai::AiResponse answer = std::move(*outcome->answer);
  if (auto lang = ops::find_off_scope_code_language(answer.content)) {
    log::emit(log::Level::Warn, "ravidude.scope",
              "blocked off-topic response (language=" + *lang + ", provider=" + req.provider + ", model=" + req.model +
                  ")");
    auto refusal = ops::off_scope_refusal(db_name);
    if (forwarding) co_await send(*socket, chunk_message("\n\n---\n\n**Response blocked.** " + refusal));
    answer.content = std::move(refusal);
  } else if (auto rest = gate.finish(); forwarding && !rest.empty()) {
    co_await send(*socket, chunk_message(rest));
  }
  std::optional<TurnContext> finished(TurnContext{std::move(*context), std::move(answer)});
  co_return finished;
}

// ---- the agent turn ----

AsyncResult<StatementResult> run_agent_on_session(SessionEngine session, ops::AgentStatement st) {
  ops::PinnedPtr pinned;
  std::optional<async::AsyncMutex::Guard> guard;
  auto schema = session.handles.selected_schema->get();
  session.engine.target.schema = schema.value_or("");
  // Asking and approving run nothing: they need no connection.
  const bool runs = st.kind != ops::AgentRunKind::Propose && st.kind != ops::AgentRunKind::Approve;
  if (runs && session.handles.driver->supports_pinning()) {
    auto lease = co_await lease_pinned(session.handles, schema);
    if (!lease) co_return fail(lease.error());
    guard.emplace(std::move(lease->guard));
    pinned = std::move(lease->connection);
  }
  co_return co_await ops::run_agent_statement(session.engine, pinned, std::move(st));
}

// Prepares the turn (roles, provider, schema context, prompt, the session's statement
// path) and runs the agent loop; the schema context is the result.
AsyncResult<ops::SchemaContextPtr> run_ai_engine_turn(ContextPtr ctx, std::string token, ops::AiEngine engine,
                                                      ChatRequest req, ops::AgentConfig config,
                                                      ops::AgentEventSender events, ops::ApprovalReceiver approvals,
                                                      std::shared_ptr<std::atomic<bool>> cancelled) {
  for (const auto& m : req.messages)
    if (auto ok = ops::validate_message_role(m.role); !ok) co_return fail(std::move(ok.error()));
  auto provider = engine.registry->get(req.provider);
  if (!provider) {
    AppError missing = provider_not_found(req.provider);
    co_return fail(std::move(missing));
  }
  auto building = ops::build_schema_context(engine, req.schema, req.focused_tables);
  auto context = co_await std::move(building);
  if (!context) co_return fail(std::move(context.error()));
  engine.progress.reset();
  const DatabaseType type = engine.driver->database_type();
  const std::string db_name(display_name(type));
  auto prompt = ops::build_system_prompt(db_name, "autonomous", (*context)->context);
  auto session = co_await session_engine(ctx, token);
  if (!session) co_return fail(std::move(session.error()));
  ops::AgentTurn turn;
  turn.config = std::move(config);
  turn.provider = std::move(provider);
  turn.model = req.model;
  turn.conversation = provider_messages(req.messages);
  turn.system_prompt = std::move(prompt);
  turn.database_name = db_name;
  turn.database_type = type;
  turn.run = [s = std::move(*session)](ops::AgentStatement st) { return run_agent_on_session(s, std::move(st)); };
  turn.events = std::move(events);
  turn.approvals = std::move(approvals);
  turn.cancelled = std::move(cancelled);
  auto looping = ops::run_agent_loop(std::move(turn));
  (void)co_await std::move(looping);
  co_return std::move(*context);
}

Task<void> agent_run_task(ContextPtr ctx, std::string token, ops::AiEngine engine, ChatRequest req,
                          ops::AgentConfig config, ops::AgentEventSender events, ops::ApprovalReceiver approvals,
                          std::shared_ptr<Inbox> inbox, std::uint64_t turn, std::shared_ptr<std::atomic<bool>> cancelled) {
  auto running = run_ai_engine_turn(std::move(ctx), std::move(token), std::move(engine), std::move(req),
                                    std::move(config), std::move(events), std::move(approvals), std::move(cancelled));
  AgentFinished finished;
  finished.outcome = co_await std::move(running);
  SessionItem item{turn, std::move(finished)};
  (void)co_await inbox->send(std::move(item));
}

Task<void> pump_events(async::ChannelReceiver<ops::AgentEvent> events, std::shared_ptr<Inbox> inbox,
                       std::uint64_t turn) {
  for (;;) {
    auto ev = co_await events.receive();
    if (!ev) break;
    SessionItem item{turn, std::move(*ev)};
    if (!co_await inbox->send(std::move(item))) co_return;
  }
  SessionItem closed{turn, EventsClosed{}};
  (void)co_await inbox->send(std::move(closed));
}

Task<void> pump_progress(async::ChannelReceiver<ops::SchemaProgress> progress, std::shared_ptr<Inbox> inbox,
                         std::uint64_t turn) {
  for (;;) {
    auto p = co_await progress.receive();
    if (!p) co_return;
    SessionItem item{turn, std::move(*p)};
    if (!co_await inbox->send(std::move(item))) co_return;
  }
}

// The client's answer to a confirm_request, matched by its id.
std::optional<ops::AgentApproval> confirm_response(const JsonValue& v) {
  if (string_member(v, "type") != "confirm_response") return std::nullopt;
  const JsonValue* approved = member(v, "approved");
  auto id = string_member(v, "request_id");
  if (approved == nullptr || !approved->is_bool() || !id) return std::nullopt;
  return ops::AgentApproval{std::move(*id), approved->as_bool()};
}

// The answer to a confirm_response that matches no question waiting on this socket: the
// page learns that its prompt has expired (or that it sent no id), rather than nothing.
std::string unmatched_confirm_message(const JsonValue& v) {
  const JsonValue* approved = member(v, "approved");
  auto id = string_member(v, "request_id");
  Msg m("error");
  if (!id) {
    m.str("reason", "Approval without a request_id").str("action", "Answer with the request_id of the confirm_request");
  } else if (approved == nullptr || !approved->is_bool()) {
    m.str("reason", "Approval without a true or false \"approved\"").str("action", "Answer with approved true or false");
  } else {
    m.str("reason", "This approval request has expired: the statement did not run")
        .str("action", "Ask the assistant again");
  }
  if (id) m.str("request_id", *id);
  return m.done();
}

// True when the socket ended during the turn.
Task<bool> run_agent_turn(std::shared_ptr<WsSocket> socket, std::shared_ptr<Inbox> inbox, std::uint64_t turn,
                          ContextPtr ctx, std::string token, ops::AiEngine engine,
                          async::ChannelReceiver<ops::SchemaProgress> progress, ChatRequest req) {
  auto [event_tx, event_rx] = async::make_channel<ops::AgentEvent>(ops::kAgentEventCapacity);
  auto [approval_tx, approval_rx] = async::make_channel<ops::AgentApproval>(1);
  ops::AgentConfig config = ops::agent_config_default();
  config.review_all->store(req.review_all);
  auto review = config.review_all;
  auto ex = co_await asio::this_coro::executor;
  auto pumping = pump_events(std::move(event_rx), inbox, turn);
  asio::co_spawn(ex, std::move(pumping), asio::detached);
  auto progressing = pump_progress(std::move(progress), inbox, turn);
  asio::co_spawn(ex, std::move(progressing), asio::detached);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto agent = agent_run_task(ctx, token, std::move(engine), std::move(req), std::move(config), std::move(event_tx),
                              std::move(approval_rx), inbox, turn, cancelled);
  asio::co_spawn(ex, std::move(agent), asio::detached);

  std::optional<std::string> pending_id;
  std::optional<Result<ops::SchemaContextPtr>> outcome;
  bool socket_ended = false;
  bool events_closed = false;
  for (;;) {
    auto item = co_await inbox->receive();
    if (!item) {
      socket_ended = true;
      break;
    }
    if (auto* m = std::get_if<ws::WsMessage>(&item->input)) {
      if (m->kind == ws::WsReadKind::Closed || m->kind == ws::WsReadKind::Failed) {
        socket_ended = true;
        break;
      }
      if (m->kind != ws::WsReadKind::Text) continue;
      auto parsed = parse_json(m->data);
      if (!parsed) continue;
      if (string_member(*parsed, "type") == "set_review_all") {
        if (const JsonValue* v = member(*parsed, "value"); v && v->is_bool()) review->store(v->as_bool());
        continue;
      }
      if (string_member(*parsed, "type") != "confirm_response") continue;
      if (auto answer = confirm_response(*parsed); answer && pending_id && answer->request_id == *pending_id) {
        pending_id.reset();
        (void)approval_tx.try_send(std::move(*answer));
      } else {
        co_await send(*socket, unmatched_confirm_message(*parsed));
      }
      continue;
    }
    if (item->turn != turn) continue;
    if (auto* ev = std::get_if<ops::AgentEvent>(&item->input)) {
      if (const auto* ask = std::get_if<ops::agent_event::ConfirmRequest>(ev)) pending_id = ask->request_id;
      co_await send(*socket, event_message(*ev));
    } else if (auto* p = std::get_if<ops::SchemaProgress>(&item->input)) {
      co_await send(*socket, progress_message(*p));
    } else if (auto* f = std::get_if<AgentFinished>(&item->input)) {
      outcome = std::move(f->outcome);
      if (events_closed) break;
    } else if (std::holds_alternative<EventsClosed>(item->input)) {
      // Either may come first: the agent lets go of its events just before it finishes.
      events_closed = true;
      if (outcome) break;
    }
  }
  // Closing the approvals ends an agent that waits for one; nothing it asked for runs.
  approval_tx.reset();
  if (socket_ended) {
    cancelled->store(true);
    co_return true;
  }
  if (outcome && !*outcome) {
    co_await send_ai_turn_error(*socket, outcome->error());
  } else if (outcome) {
    const auto& c = ***outcome;
    co_await send(*socket, Msg("context").str("summary", c.summary).done());
    if (c.truncation_warning) co_await send(*socket, Msg("warning").str("message", *c.truncation_warning).done());
  }
  co_return false;
}

// ---- the session ----

struct SessionDefaults {
  std::string provider;
  std::string model;
};

// One chat request's turn. True when the socket ended during it.
Task<bool> run_turn(std::shared_ptr<WsSocket> socket, std::shared_ptr<Inbox> inbox, std::shared_ptr<SocketEnd> end,
                    std::uint64_t turn, const ContextPtr& ctx, const std::string& token, ChatRequest req) {
  if (!ctx->ai_engine || !ctx->ai_registry || !ctx->ai_registry()) {
    co_await send(*socket, error_message("AI provider no longer configured", "Reconfigure AI in Settings"));
    co_return false;
  }
  auto engine = ctx->ai_engine(token);
  if (!engine) {
    if (std::holds_alternative<errors::AIServiceError>(engine.error().variant()))
      co_await send(*socket, error_message("AI provider no longer configured", "Reconfigure AI in Settings"));
    else
      co_await send(*socket, error_message(engine.error().message(), "Check your session"));
    co_return false;
  }
  if (ctx->storage && ctx->storage_keys) {
    auto keying = ctx->storage_keys(token);
    auto keys = co_await std::move(keying);
    if (!keys) {
      co_await send(*socket, error_message(keys.error().message(), "Check your session"));
      co_return false;
    }
    auto loading = ctx->storage->load_profile(keys->first);
    auto profile = co_await std::move(loading);
    if (profile && profile->ai.max_tables) {
      const auto n = *profile->ai.max_tables;
      *engine = ops::ai_config_with_max_tables(std::move(*engine),
                                               static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)));
    }
  }
  if (req.mode == "autonomous") {
    auto [tx, rx] = async::make_channel<ops::SchemaProgress>(ops::kProgressCapacity);
    *engine = ops::ai_engine_with_progress(std::move(*engine), std::move(tx));
    auto agent = run_agent_turn(socket, inbox, turn, ctx, token, std::move(*engine), std::move(rx), std::move(req));
    co_return co_await std::move(agent);
  }
  auto chatting = run_streamed_chat_turn(socket, end, std::move(*engine), req);
  auto result = co_await std::move(chatting);
  if (!result) {
    co_await send_ai_turn_error(*socket, result.error());
    co_return false;
  }
  if (!*result) co_return true;
  const TurnContext& finished = **result;
  co_await send(*socket, Msg("context").str("summary", finished.schema->summary).done());
  if (finished.schema->truncation_warning)
    co_await send(*socket, Msg("warning").str("message", *finished.schema->truncation_warning).done());
  co_await send(*socket, response_end_message(finished.answer, true));
  co_return false;
}

Task<std::optional<SessionDefaults>> open_session(WsSocket& ws, const ContextPtr& ctx, const std::string& token,
                                                  bool has_secret_store) {
  const std::string_view configure = has_secret_store ? "Open Settings to configure your AI provider"
                                                      : "Set LUMVEXDB_AI_API_KEY environment variable";
  auto registry = ctx->ai_registry ? ctx->ai_registry() : nullptr;
  if (!registry || !ctx->ai_engine) {
    co_await send(ws, error_message("No AI provider configured", configure));
    co_return std::nullopt;
  }
  auto engine = ctx->ai_engine(token);
  if (!engine) {
    if (std::holds_alternative<errors::AIServiceError>(engine.error().variant()))
      co_await send(ws, error_message("No AI provider configured", configure));
    else
      co_await send(ws, error_message(engine.error().message(), "Check your session"));
    co_return std::nullopt;
  }
  auto providers = ops::ai_engine_list_providers(*engine);
  if (providers.empty()) {
    co_await send(ws, error_message("No AI providers registered", "Set LUMVEXDB_AI_API_KEY environment variable"));
    co_return std::nullopt;
  }
  SessionDefaults d{providers.front().provider_type,
                    providers.front().models.empty() ? std::string() : providers.front().models.front()};
  co_await send(ws, status_message("ready"));
  co_return d;
}

std::optional<ChatRequest> read_chat_request(const JsonValue& v, const SessionDefaults& d) {
  const JsonValue* messages = member(v, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  ChatRequest r;
  r.schema = string_member(v, "schema").value_or("public");
  r.provider = string_member(v, "provider").value_or(d.provider);
  r.model = string_member(v, "model").value_or(d.model);
  for (const auto& m : messages->as_array()) {
    auto role = string_member(m, "role");
    auto content = string_member(m, "content");
    if (role && content) r.messages.push_back(ChatMessageInput{std::move(*role), std::move(*content)});
  }
  if (const JsonValue* f = member(v, "focused_tables"); f && f->is_array()) {
    auto names = json_array_to_strings(f->as_array());
    if (!names.empty()) r.focused_tables = std::move(names);
  }
  r.mode = string_member(v, "mode");
  if (const JsonValue* ra = member(v, "review_all"); ra && ra->is_bool()) r.review_all = ra->as_bool();
  return r;
}

Task<void> run_ai_chat_socket(std::shared_ptr<WsSocket> socket, ContextPtr ctx, std::string token,
                              bool has_secret_store, WsGate gate) {
  auto opened = co_await open_session(*socket, ctx, token, has_secret_store);
  if (!opened) co_return;
  auto inbox = std::make_shared<Inbox>(64);
  auto end = std::make_shared<SocketEnd>();
  auto ex = co_await asio::this_coro::executor;
  auto reading = read_socket(socket, inbox, end);
  asio::co_spawn(ex, std::move(reading), asio::detached);
  std::uint64_t turn = 0;
  for (;;) {
    auto item = co_await inbox->receive();
    if (!item) break;
    auto* m = std::get_if<ws::WsMessage>(&item->input);
    if (m == nullptr) continue;  // left over from a finished turn
    if (m->kind != ws::WsReadKind::Text) break;
    auto parsed = parse_json(m->data);
    if (!parsed) {
      co_await send(*socket, error_message("Invalid JSON message",
                                           "Send a valid JSON object with 'messages' and 'schema' fields"));
      continue;
    }
    auto type = string_member(*parsed, "type");
    if (type == "confirm_response") {
      // No turn is running, so no question waits for it.
      co_await send(*socket, unmatched_confirm_message(*parsed));
      continue;
    }
    if (type == "set_review_all") continue;
    auto req = read_chat_request(*parsed, *opened);
    if (!req) {
      co_await send(*socket,
                    error_message("Missing 'messages' array", "Include a 'messages' array with {role, content} objects"));
      continue;
    }
    // Each turn counts as one of the session's requests.
    const Admission admitted = co_await gate.admit();
    if (admitted == Admission::Locked || admitted == Admission::SessionEnded) {
      gate.refuse(admitted);
      break;
    }
    if (admitted == Admission::Limited) {
      co_await send(*socket, error_message(kRateLimitedText, "Wait a moment, then send again"));
      continue;
    }
    co_await send(*socket, status_message("thinking"));
    auto running = run_turn(socket, inbox, end, ++turn, ctx, token, std::move(*req));
    if (co_await std::move(running)) break;
    co_await send(*socket, status_message("ready"));
  }
  inbox->close();
}

Task<HttpResponse> ws_ai_chat_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  // Where a key can be kept, the user is sent to Settings rather than to the environment.
  const bool has_secret_store = state.sdk && state.sdk->has_secret_store();
  WsSessionRun run = [has_secret_store](std::shared_ptr<WsSocket> socket, ContextPtr c, std::string token,
                                        WsGate gate) -> Task<void> {
    return run_ai_chat_socket(std::move(socket), std::move(c), std::move(token), has_secret_store, std::move(gate));
  };
  // Only approvals and review switches are read during a turn: a client that sends more than
  // a few full-size messages meanwhile is flooding, and is closed with the policy code.
  ws::WsLimits limits;
  limits.read_ahead_bytes = 8 * 1024 * 1024;
  limits.overflow = ws::WsOverflow::Close;
  auto accepting = accept_ws_session(req, state, std::move(ctx), "ws_ai_chat", std::move(run), limits);
  co_return co_await std::move(accepting);
}

}  // namespace

void register_ai_chat_socket(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "ws_ai_chat_handler", &ws_ai_chat_handler, ctx);
}

}  // namespace lumvex::server::routes
