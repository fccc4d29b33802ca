#pragma once
// The autonomous chat turn: the model proposes SQL, reads run at once (read-only on the
// server), anything else waits for the user's approval of that very request, and every
// result goes back to the model until it answers without SQL.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/async/channel.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/ops/query/engine.hpp"

namespace lumvex::ops {

struct AgentConfig {
  std::shared_ptr<std::atomic<bool>> review_all = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t max_iterations = 10;
  std::uint32_t max_result_rows = 50;
  std::uint32_t max_cell_bytes = 200;
};
AgentConfig agent_config_default();

namespace agent_event {
struct Chunk {
  std::string content;
};
struct QueryExecute {
  std::string sql;
};
struct QueryRows {
  std::string sql;
  QueryResult result;
};
struct QueryAffected {
  std::string sql;
  std::uint64_t affected_rows = 0;
  std::uint64_t execution_time_ms = 0;
};
struct ConfirmRequest {
  std::string request_id;
  std::string sql;
  std::vector<std::string> dangers;
};
struct QueryError {
  std::string sql;
  std::string error;
};
struct ResponseEnd {
  ai::AiResponse answer;
};
}  // namespace agent_event

using AgentEvent = std::variant<agent_event::Chunk, agent_event::QueryExecute, agent_event::QueryRows,
                                agent_event::QueryAffected, agent_event::ConfirmRequest, agent_event::QueryError,
                                agent_event::ResponseEnd>;
using AgentEventSender = async::ChannelSender<AgentEvent>;
inline constexpr std::size_t kAgentEventCapacity = 64;

// The user's answer to one confirm_request.
struct AgentApproval {
  std::string request_id;
  bool approved = false;
};
using ApprovalReceiver = async::ChannelReceiver<AgentApproval>;

// How one proposed text runs.
enum class AgentRunKind : std::uint8_t {
  UnapprovedRead,  // nobody approved it: read-only on the server
  Propose,         // before asking: the checks and the danger flags (ConfirmationRequired, no token); runs nothing
  Approve,         // the user said yes: the checks again and a fresh token (ConfirmationRequired); runs nothing
  ApprovedRead,    // a read the user reviewed, spending its token
  ApprovedWrite,   // a write (or a session change) the user approved, spending its token for the whole text
};
struct AgentStatement {
  std::string sql;
  AgentRunKind kind = AgentRunKind::UnapprovedRead;
  std::optional<std::string> token;
};

// Runs one statement text the way the agent asks: the caller leases the session's
// connection and statement lock around run_agent_statement.
using AgentStatementRunner = std::function<AsyncResult<StatementResult>(AgentStatement)>;

// The text is cut with split_sql_statements; with two or more pieces each runs by itself,
// stopping at the first failure, and the last piece's result is the result. An approved text
// runs only by spending the token issued for it when the user approved (Approve); writes then,
// where the engine rolls schema changes back too (PostgreSQL, SQLite), run in one transaction:
// all pieces are applied or none. Where they cannot, a failure names the piece and says which
// ones before it stay applied. On SQLite an unapproved read runs with query_only switched on
// for its connection.
AsyncResult<StatementResult> run_agent_statement(const QueryEngine& engine, PinnedPtr pinned,
                                                 AgentStatement statement);

struct AgentTurn {
  AgentConfig config;
  std::shared_ptr<const ai::AiProvider> provider;
  std::string model;
  std::vector<ai::ChatMessage> conversation;
  std::string system_prompt;
  std::string database_name;  // display name, for the refusal of an off-topic answer
  DatabaseType database_type = DatabaseType::Postgres;
  AgentStatementRunner run;
  AgentEventSender events;
  ApprovalReceiver approvals;
  // Set when the socket has gone: no further model call or statement starts.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Never fails: every failure becomes an event or ends the turn. The last answer recorded.
Task<std::optional<ai::AiResponse>> run_agent_loop(AgentTurn turn);

// The first ```sql block, else the first plain fenced block that starts with a SQL keyword.
std::optional<std::string> extract_sql_blocks(std::string_view answer);
std::string summary_cell_text(const CellValue& cell, std::size_t max_bytes);
std::string summarize_result_for_ai(const QueryResult& result, const AgentConfig& config);

// Holds streamed answer text back from an opening fence until its tag line is complete, so
// a block in a language the assistant must not write never reaches the client. Decides
// exactly as find_off_scope_code_language does on the whole text.
class FenceGate {
 public:
  // The text that may be forwarded now (possibly empty).
  std::string feed(std::string_view piece);
  // At the end of the answer: what is still held, unless the gate is blocked.
  std::string finish();
  bool blocked() const { return blocked_; }

 private:
  std::string release(std::size_t upto);
  std::string text_;
  std::size_t sent_ = 0;
  std::size_t scan_ = 0;
  bool opening_ = true;
  bool blocked_ = false;
};

// Random 32 hex digits for a confirm_request.
std::string new_request_id();

}  // namespace lumvex::ops
