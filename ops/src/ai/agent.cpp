/*
 * Runs the AI agent's turn: each model answer is streamed to the client through a fence gate that
 * stops output once a code block in an off-scope language opens, and the first SQL block of the
 * answer is pulled out. SQL known to only read runs at once, unless review_all is set. Any other
 * SQL becomes a confirm request, and a yes issues a token that run_pieces spends for the whole
 * text. The text is then split into statements; on PostgreSQL and SQLite, approved writes run
 * inside one transaction. Each result or error goes back to the model as a user message, until an
 * answer holds no SQL, the iteration limit is reached, the turn is cancelled or the approval
 * channel closes.
 */
#include "lumvex/ops/ai/agent.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_effects.hpp"
#include "lumvex/ops/ai/registry.hpp"
#include "lumvex/ops/query/safety.hpp"

namespace lumvex::ops {

namespace asio = boost::asio;

// The config as AgentConfig's own member initialisers set it.
AgentConfig agent_config_default() { return AgentConfig{}; }

// 16 bytes give 32 hex characters; the fallback counter is shared by the whole process.
std::string new_request_id() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Ids only pair answers with questions within one socket; a counter keeps them apart.
    static std::atomic<std::uint64_t> fallback{0};
    const auto n = ++fallback;
    // Byte i takes byte i % 8 of the counter, so the two halves repeat: n = 1 gives 01 followed by
    // seven 00 bytes, twice over.
    for (std::size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<std::uint8_t>(n >> ((i % 8) * 8));
  }
  return hex_encode(b, sizeof b);
}

// ---- SQL block extraction and result summaries ----

namespace {

// Three backquotes open or close a markdown code block; both the SQL extraction and the fence gate
// search for them.
constexpr std::string_view kFence = "```";

// Strips white space from both ends by bytes, never splitting a multi-byte character; lead gives
// the byte length of the space character at the front of t, or 0.
std::string_view trim_unicode_space(std::string_view s) {
  // ASCII white space plus the UTF-8 forms of U+0085, U+00A0 and U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto lead = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
      return 2;
    if (t.size() >= 3 && c == 0xE2) {
      const auto c1 = static_cast<unsigned char>(t[1]), c2 = static_cast<unsigned char>(t[2]);
      // E2 80 80..8A are U+2000..U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
      if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    if (t.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(t[1]) == 0x80 && static_cast<unsigned char>(t[2]) == 0x80)
      return 3;
    // E1 9A 80 is U+1680, which Unicode also counts as a space.
    if (t.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(t[1]) == 0x9A && static_cast<unsigned char>(t[2]) == 0x80)
      return 3;
    return 0;
  };
  // A suffix counts only when lead reads exactly n bytes from it: for text ending C2 A0, n = 1
  // sees A0 and gets 0, while n = 2 sees C2 A0 and gets 2.
  auto trail = [&](std::string_view t) -> std::size_t {
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
      if (t.size() >= n && lead(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (auto n = lead(s)) s.remove_prefix(n);
  while (auto n = trail(s)) s.remove_suffix(n);
  return s;
}

// start points just past an opening fence or its tag; one newline there is skipped. Gives nullopt
// while no closing fence follows, so a block still arriving is never taken.
std::optional<std::string_view> fenced_block_after(std::string_view text, std::size_t start) {
  if (start < text.size() && text[start] == '\n') ++start;
  const auto close = text.find(kFence, start);
  if (close == std::string_view::npos) return std::nullopt;
  return trim_unicode_space(text.substr(start, close - start));
}

// Compares only an ASCII prefix without regard to case, and no word boundary is needed after the
// keyword.
bool starts_with_sql_keyword(std::string_view block) {
  static constexpr std::string_view kKeywords[] = {"SELECT", "INSERT", "UPDATE", "DELETE",
                                                   "CREATE", "ALTER",  "DROP",   "WITH"};
  for (auto k : kKeywords) {
    if (block.size() < k.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char c = block[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == k[i];
    }
    if (same) return true;
  }
  return false;
}

// to_chars in fixed form without a precision gives the shortest digits that read back as d;
// std::to_string, with its six decimals, is used only if to_chars reports an error.
std::string shortest_fixed(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, p);
}

// Backs up over UTF-8 continuation bytes (10xxxxxx) so a character is never split; "..." is added
// after the cut, so the result can be max_bytes + 3 bytes long. Example: "abcé" (5 bytes) with max
// 4 puts end on the second byte of é, backs up to 3 and gives "abc...".
std::string cut_utf8(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

}  // namespace

// A block tagged sql wins; otherwise only the first fenced block counts, and only if it begins
// with one of the keywords. An untagged fence is read right after its three backquotes, so a tag
// such as a language name stays at the block's front and fails the keyword check.
std::optional<std::string> extract_sql_blocks(std::string_view t) {
  if (auto tagged = t.find("```sql"); tagged != std::string_view::npos)
    if (auto block = fenced_block_after(t, tagged + 6)) return std::string(*block);
  const auto first = t.find(kFence);
  if (first == std::string_view::npos) return std::nullopt;
  auto block = fenced_block_after(t, first + 3);
  if (!block || !starts_with_sql_keyword(*block)) return std::nullopt;
  return std::string(*block);
}

// Each kind of cell gets its own text: BLOBs show only their size and JSON goes through
// JsonWriter; the cut to max_bytes follows.
std::string summary_cell_text(const CellValue& cell, std::size_t max_bytes) {
  std::string text = std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CellValue::Null>) return "NULL";
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return shortest_fixed(v);
        else if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, JsonValue>) {
          std::string out;
          JsonWriter w(out);
          w.value(v);
          return out;
        } else return "[BLOB " + std::to_string(v.size()) + " bytes]";
      },
      cell.v);
  return cut_utf8(std::move(text), max_bytes);
}

// A markdown table for the model. The header count uses total_rows when it is set, otherwise the
// rows held. Example: 120 rows with max_result_rows 50 gives "120 row(s) returned, showing first
// 50", then 50 rows, then "... (70 more rows not shown)".
std::string summarize_result_for_ai(const QueryResult& result, const AgentConfig& config) {
  const std::size_t n = result.rows.size();
  const std::size_t m = config.max_result_rows;
  const std::size_t shown = std::min(m, n);
  std::string out = "[Query result: " + std::to_string(result.total_rows.value_or(n)) + " row(s) returned";
  if (n > m) out += ", showing first " + std::to_string(m);
  out += "]\n\n| ";
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (i) out += " | ";
    out += result.columns[i].name;
  }
  out += " |\n| ";
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (i) out += " | ";
    out += "---";
  }
  out += " |\n";
  for (std::size_t r = 0; r < shown; ++r) {
    const auto row = result.rows[r];
    out += "| ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) out += " | ";
      out += summary_cell_text(row.at(c), config.max_cell_bytes);
    }
    out += " |\n";
  }
  if (shown < n) out += "\n... (" + std::to_string(n - shown) + " more rows not shown)\n";
  return out;
}

// ---- the fence gate ----

std::string FenceGate::release(std::size_t upto) {
  // Hands out the received text from sent_ up to upto and advances sent_. Callers pass max(sent_,
  // ...), so the length never wraps around.
  std::string out = text_.substr(sent_, upto - sent_);
  sent_ = upto;
  return out;
}

// State: text_ is everything received, sent_ the part released, scan_ where the fence search
// resumes, and opening_ whether the next fence found opens a block (and so has its tag line
// checked) or closes one. Once blocked_ is set, no further text is released, including what feed
// or finish would otherwise give.
std::string FenceGate::feed(std::string_view piece) {
  if (blocked_) return {};
  text_ += piece;
  for (;;) {
    const auto fence = text_.find(kFence, scan_);
    if (fence == std::string::npos) {
      // A trailing backquote or two may begin a fence: hold them.
      std::size_t hold = 0;
      // Holds at most two trailing backquotes, and never bytes already released. Example: "ab``"
      // with sent_ = 0 holds 2 and releases "ab"; the next piece "`python\n" then completes a
      // fence at the held position.
      while (hold < 2 && hold < text_.size() - std::min(text_.size(), sent_) && text_[text_.size() - 1 - hold] == '`')
        ++hold;
      const std::size_t upto = std::max(sent_, text_.size() - hold);
      // The next search starts at the held backquotes, so a fence split across pieces is still
      // found.
      scan_ = std::max(scan_, upto);
      return release(upto);
    }
    // A closing fence: skip past it and treat the next fence as an opening one.
    if (!opening_) {
      scan_ = fence + 3;
      opening_ = true;
      continue;
    }
    // The tag line runs from the fence to the first CR or LF.
    const auto line_end = text_.find_first_of("\r\n", fence + 3);
    if (line_end == std::string::npos) {
      // The tag line is still arriving: hold from the fence on.
      scan_ = fence;
      return release(std::max(sent_, fence));
    }
    // If find_off_scope_code_language returns a language for the fence line, the fence and
    // everything after it are withheld for good.
    auto tag = find_off_scope_code_language(std::string_view(text_).substr(fence, line_end - fence));
    if (tag) {
      blocked_ = true;
      return release(std::max(sent_, fence));
    }
    // The block's body is not searched for tags; the next fence closes it.
    scan_ = line_end;
    opening_ = false;
  }
}

// At the end of the stream: a tag line left open by feed is checked once more, then everything
// still held goes out, held backquotes included.
std::string FenceGate::finish() {
  if (blocked_) return {};
  if (opening_) {
    // An opening fence without a line end: its tag runs to the end of the text.
    const auto fence = text_.find(kFence, scan_);
    if (fence != std::string::npos && find_off_scope_code_language(std::string_view(text_).substr(fence))) {
      blocked_ = true;
      return {};
    }
  }
  return release(text_.size());
}

// ---- statements ----

namespace {

// Trimmed, non-empty statements as owned strings; "SELECT 1;;" gives one piece.
std::vector<std::string> statement_pieces(std::string_view sql, DatabaseType type) {
  std::vector<std::string> out;
  for (auto piece : split_sql_statements(sql, type)) {
    auto t = trim_unicode_space(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Approved writes go through execute_confirmed_query without a token, because run_pieces has
// already spent the text's token. Everything else goes through execute_query, which classifies
// each piece.
AsyncResult<StatementResult> run_piece(const QueryEngine& engine, const PinnedPtr& pinned, std::string_view sql,
                                       AgentRunKind kind) {
  if (kind == AgentRunKind::ApprovedWrite) co_return co_await execute_confirmed_query(engine, pinned, sql, std::nullopt);
  co_return co_await execute_query(engine, pinned, sql);
}

// Engines whose schema changes roll back with the rest of a transaction.
bool rolls_back_as_one(DatabaseType t) { return t == DatabaseType::Postgres || t == DatabaseType::Sqlite; }

// Statements that end, nest or cannot run inside a transaction opened around the text.
bool manages_transactions(std::string_view piece) {
  // A statement counts when its leading word is one of these; "DO $$ ... $$" gives "DO".
  static constexpr std::string_view kLeads[] = {"BEGIN", "START",   "COMMIT", "END",  "ROLLBACK", "ABORT",
                                                "SAVEPOINT", "RELEASE", "PREPARE", "VACUUM", "REINDEX", "ATTACH",
                                                "DETACH", "CALL", "DO"};
  std::string upper(piece);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The leading run of letters of the upper-cased piece; it ends at the first blank, digit or
  // sign.
  const auto lead_end = upper.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const std::string_view lead = std::string_view(upper).substr(0, lead_end);
  for (auto w : kLeads)
    if (lead == w) return true;
  // These refuse a transaction block on PostgreSQL.
  return upper.find("CONCURRENTLY") != std::string::npos || upper.starts_with("CREATE DATABASE") ||
         upper.starts_with("DROP DATABASE") || upper.starts_with("ALTER SYSTEM");
}

// 1 gives "1 statement", 3 gives "3 statements".
std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " statement" : " statements"); }

// The cause without a second "Query failed: " in front of it.
std::string cause_text(const AppError& error) {
  // Other error kinds keep their full message.
  if (const auto* q = std::get_if<errors::Query>(&error.variant())) return q->message;
  return error.message();
}

// at counts from 0: at = 1, total = 3 gives "Statement 2 of 3 failed: <cause>. <outcome>".
AppError piece_failed(std::size_t at, std::size_t total, const AppError& error, std::string_view outcome) {
  return AppError::query("Statement " + std::to_string(at + 1) + " of " + std::to_string(total) +
                         " failed: " + cause_text(error) + ". " + std::string(outcome));
}

// Does nothing when the failing statement already ended the transaction; a ROLLBACK that fails
// marks the connection broken rather than leaving it in an unknown transaction state.
Task<void> roll_back_open(const PinnedPtr& pinned) {
  // A connection the statement left unusable is discarded, which ends the transaction too.
  if (!pinned->is_usable() || !pinned->in_transaction()) co_return;
  auto rolled = co_await pinned->execute_with_limit("ROLLBACK", 0, LimitMode::ReadToEnd);
  if (!rolled) pinned->mark_broken();
}

// Approved pieces in one transaction: all of them are applied or none.
AsyncResult<StatementResult> run_pieces_atomically(const QueryEngine& engine, const PinnedPtr& pinned,
                                                   const std::vector<std::string>& pieces) {
  // A failed BEGIN returns its error before any piece runs.
  auto begun = co_await pinned->execute_with_limit("BEGIN", 0, LimitMode::ReadToEnd);
  if (!begun) co_return fail(std::move(begun.error()));
  const std::string none = "The transaction was rolled back: none of the " + count_text(pieces.size()) +
                           " was applied.";
  // Only a placeholder: run_pieces calls this only with more than one piece, so the loop always
  // overwrites it.
  Result<StatementResult> last = fail(AppError::internal("no statement ran"));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    last = co_await run_piece(engine, pinned, pieces[i], AgentRunKind::ApprovedWrite);
    if (!last) {
      co_await roll_back_open(pinned);
      AppError failed = piece_failed(i, pieces.size(), last.error(), none);
      co_return fail(std::move(failed));
    }
  }
  // A failed COMMIT also tries a rollback, and its message says that nothing was applied.
  auto committed = co_await pinned->execute_with_limit("COMMIT", 0, LimitMode::ReadToEnd);
  if (!committed) {
    co_await roll_back_open(pinned);
    AppError failed = AppError::query("COMMIT failed: " + cause_text(committed.error()) + ". " + none);
    co_return fail(std::move(failed));
  }
  // The last piece's result stands for the whole text.
  co_return last;
}

// Approved kinds spend the token first, for the text exactly as approved. A single piece then runs
// as written; several pieces run atomically where the engine allows it, otherwise one by one with
// a report of what was applied.
AsyncResult<StatementResult> run_pieces(const QueryEngine& engine, const PinnedPtr& pinned,
                                        const AgentStatement& st) {
  const auto pieces = statement_pieces(st.sql, engine.driver->database_type());
  const bool write = st.kind == AgentRunKind::ApprovedWrite;
  if (write || st.kind == AgentRunKind::ApprovedRead) {
    // One approval, one token, for the whole text: nothing approved runs without it.
    if (!st.token) co_return fail(AppError(errors::ConfirmationRequired{{"UNCONFIRMED"}, ""}));
    // The token is bound to st.sql as a whole, never to the pieces, so it matches only the exact
    // text the user approved, in the same session and target.
    if (auto ok = engine.confirmations->consume(*st.token, engine.session, st.sql, engine.target); !ok)
      co_return fail(std::move(ok.error()));
  }
  // With zero or one piece, the untrimmed original text runs, so what runs matches what was
  // approved.
  if (pieces.size() <= 1) co_return co_await run_piece(engine, pinned, st.sql, st.kind);
  if (write) {
    // The atomic path needs a pinned connection, an engine whose schema changes roll back, no
    // transaction already open, and no piece that begins, ends or refuses a transaction itself.
    const bool own_transaction = std::any_of(pieces.begin(), pieces.end(), manages_transactions);
    if (pinned && rolls_back_as_one(engine.driver->database_type()) && !pinned->in_transaction() && !own_transaction)
      co_return co_await run_pieces_atomically(engine, pinned, pieces);
  }
  // The user approved the text as one unit: a failure midway says what was already applied.
  Result<StatementResult> last = fail(AppError::internal("no statement ran"));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    last = co_await run_piece(engine, pinned, pieces[i], st.kind);
    if (last) continue;
    // A failing read returns that piece's error unchanged; reads apply nothing, so there is
    // nothing to report.
    if (!write) co_return last;
    const std::size_t rest = pieces.size() - i - 1;
    // Example: 4 pieces with the second failing gives "The 1 statement before it ran and stays
    // applied; the 2 statements after it did not run."
    std::string outcome = i == 0 ? std::string("Nothing ran before it")
                                 : "The " + count_text(i) + " before it ran and " + (i == 1 ? "stays" : "stay") +
                                       " applied";
    outcome += rest == 0 ? std::string(".") : "; the " + count_text(rest) + " after it did not run.";
    AppError failed = piece_failed(i, pieces.size(), last.error(), outcome);
    co_return fail(std::move(failed));
  }
  co_return last;
}

// Propose and Approve: what the user is asked about, and the token of a yes. Nothing runs.
Result<StatementResult> confirmation_for(const QueryEngine& engine, const AgentStatement& st) {
  // Length and read-only refusals arrive as the error here. A text with no danger flags still gets
  // a reason (SESSION_CHANGE or REVIEW_REQUESTED), so the user is always told why they are being
  // asked.
  auto flags = confirmation_flags(engine, st.sql);
  if (!flags) return fail(std::move(flags.error()));
  if (flags->empty()) {
    const bool session = changes_session_sql(st.sql, engine.driver->database_type());
    flags->emplace_back(session ? kFlagSessionChange : std::string_view("REVIEW_REQUESTED"));
  }
  std::string token;
  // Only Approve issues a token; Propose answers with the flags and an empty token.
  if (st.kind == AgentRunKind::Approve) {
    auto issued = engine.confirmations->issue(engine.session, st.sql, engine.target);
    if (!issued) return fail(std::move(issued.error()));
    token = std::move(*issued);
  }
  // Always an error: ConfirmationRequired is how a flag list and a token travel back, and nothing
  // runs.
  return fail(AppError(errors::ConfirmationRequired{std::move(*flags), std::move(token)}));
}

}  // namespace

// Propose and Approve only answer with confirmation data. Approved kinds go to run_pieces. An
// unapproved read runs only when sql::reads_only says so, and then with read-only mode forced on.
AsyncResult<StatementResult> run_agent_statement(const QueryEngine& engine, PinnedPtr pinned, AgentStatement st) {
  if (!engine.driver || !engine.confirmations) co_return fail(AppError::internal("query engine without a session"));
  if (st.kind == AgentRunKind::Propose || st.kind == AgentRunKind::Approve) co_return confirmation_for(engine, st);
  if (st.kind != AgentRunKind::UnapprovedRead) co_return co_await run_pieces(engine, pinned, st);
  // Unasked, only what is known to only read runs.
  if (!sql::reads_only(st.sql, engine.driver->database_type())) {
    AgentStatement ask{st.sql, AgentRunKind::Propose, std::nullopt};
    co_return confirmation_for(engine, ask);
  }
  QueryEngine guarded = engine;
  // Forcing read-only on a copy makes execute_query refuse writes for this run only, leaving the
  // shared engine unchanged.
  guarded.settings.read_only = true;
  // SQLite also gets query_only on the pinned connection for the length of the run.
  const bool sqlite = engine.driver->database_type() == DatabaseType::Sqlite && pinned;
  if (sqlite) {
    auto on = co_await pinned->execute_with_limit("PRAGMA query_only = ON", 0, LimitMode::ReadToEnd);
    if (!on) co_return fail(std::move(on.error()));
  }
  auto result = co_await run_pieces(guarded, pinned, st);
  if (sqlite) {
    // Switched off whether or not the statements succeeded.
    auto off = co_await pinned->execute_with_limit("PRAGMA query_only = OFF", 0, LimitMode::ReadToEnd);
    // A connection left read-only would refuse the user's own writes later.
    if (!off) pinned->mark_broken();
  }
  co_return result;
}

// ---- the loop ----

namespace {

// Goes back to the model as a user message when the user answers no.
constexpr std::string_view kDenied =
    "[The user DENIED execution of that query. Ask how they would like to proceed, or suggest a safer alternative.]";
// Added after the last iteration's outcome, just before the final model call.
constexpr std::string_view kLimitReached =
    "[System: Maximum iteration limit reached. Please provide your final answer now without executing additional "
    "queries.]";

// Takes the event out of its argument. A gone socket drops it; the loop goes on.
Task<void> send_event(const AgentEventSender& events, AgentEvent& event) {
  (void)co_await events.send(std::move(event));
}

// Wraps the answer so the channel carries a single value; the default error remains if the call
// never sets it.
struct StreamOutcome {
  Result<ai::AiResponse> answer = fail(AppError::internal("no answer"));
};

// Runs detached and takes everything it uses by value or shared pointer, so it can outlive the
// turn. try_send on the one-slot channel never waits.
Task<void> call_provider(std::shared_ptr<const ai::AiProvider> provider, std::string model,
                         std::vector<ai::ChatMessage> messages, std::string system, ai::DeltaSender sender,
                         std::shared_ptr<async::Channel<StreamOutcome>> done) {
  auto call = provider->chat_stream(std::move(model), std::move(messages), std::move(system), std::move(sender));
  StreamOutcome out;
  out.answer = co_await std::move(call);
  (void)done->try_send(std::move(out));
}

// One streamed model call with its pieces relayed as chunk events through the fence gate.
// Pieces keep being taken after the turn has gone, so the provider never waits on a full
// channel.
AsyncResult<ai::AiResponse> relay_agent_chunks(const AgentTurn& turn, const std::vector<ai::ChatMessage>& conversation) {
  // Pieces of the answer flow through a 64-slot channel while the detached call writes them.
  auto [delta_tx, delta_rx] = async::make_channel<std::string>(64);
  auto done = std::make_shared<async::Channel<StreamOutcome>>(1);
  auto ex = co_await asio::this_coro::executor;
  auto call = call_provider(turn.provider, turn.model, conversation, turn.system_prompt, std::move(delta_tx), done);
  asio::co_spawn(ex, std::move(call), asio::detached);
  FenceGate gate;
  bool forwarding = true;
  for (;;) {
    // The loop ends when the delta channel closes.
    auto piece = co_await delta_rx.receive();
    if (!piece) break;
    auto out = gate.feed(*piece);
    // Once a send fails, forwarding stops but pieces are still received and fed to the gate.
    if (forwarding && !out.empty()) {
      AgentEvent chunk{agent_event::Chunk{std::move(out)}};
      forwarding = co_await turn.events.send(std::move(chunk));
    }
  }
  // The answer arrives only after the delta channel has closed.
  auto outcome = co_await done->receive();
  if (!outcome) co_return fail(AppError::internal("the provider call ended without an answer"));
  // Held-back text is released only for a successful answer; after a failed call it is dropped.
  if (outcome->answer) {
    auto rest = gate.finish();
    if (forwarding && !rest.empty()) {
      agent_event::Chunk chunk{std::move(rest)};
      AgentEvent chunk_event{std::move(chunk)};
      co_await send_event(turn.events, chunk_event);
    }
  }
  co_return std::move(outcome->answer);
}

// The outcome message for the model, after the result event.
Task<std::string> report_query_result(const AgentTurn& turn, const std::string& sql, StatementResult result) {
  // Row counts are read before the event takes ownership of ev.
  if (const auto* a = result.affected()) {
    agent_event::QueryAffected ev{sql, a->affected_rows, a->execution_time_ms};
    const auto affected = a->affected_rows;
    const auto ms = a->execution_time_ms;
    AgentEvent ev_event{std::move(ev)};
    co_await send_event(turn.events, ev_event);
    // Zero affected rows is reported as a statement that ran without a row count.
    if (affected != 0)
      co_return "[Query executed successfully. " + std::to_string(affected) + " row(s) affected in " +
          std::to_string(ms) + "ms.]";
    co_return "[Statement executed successfully in " + std::to_string(ms) +
        "ms. Row count not available (PL/SQL blocks do not report individual row counts \u2014 verify with a "
        "SELECT if needed).]";
  }
  // Otherwise the result holds rows: the summary is built before the rows move into the event.
  auto rows = std::get<QueryResult>(std::move(result.v));
  std::string text = summarize_result_for_ai(rows, turn.config);
  agent_event::QueryRows ev{sql, std::move(rows)};
  AgentEvent ev_event{std::move(ev)};
  co_await send_event(turn.events, ev_event);
  co_return text;
}

// Returns nullopt if the turn was cancelled before anything was sent. Otherwise it sends
// QueryExecute, runs the statement, then sends a result or error event, and returns the text for
// the model.
Task<std::optional<std::string>> run_and_report(const AgentTurn& turn, const std::string& sql, AgentStatement st) {
  if (turn.cancelled && turn.cancelled->load()) co_return std::nullopt;
  agent_event::QueryExecute exec{sql};
  AgentEvent exec_event{std::move(exec)};
  co_await send_event(turn.events, exec_event);
  auto ran = co_await turn.run(std::move(st));
  if (ran) {
    auto text = co_await report_query_result(turn, sql, std::move(*ran));
    co_return text;
  }
  const std::string message = ran.error().message();
  agent_event::QueryError err{sql, message};
  AgentEvent err_event{std::move(err)};
  co_await send_event(turn.events, err_event);
  co_return "[Query error: " + message + "]";
}

// Propose or Approve through the runner: the ConfirmationRequired it answers, or the refusal.
Task<Result<errors::ConfirmationRequired>> confirmation_step(const AgentTurn& turn, const std::string& sql,
                                                             AgentRunKind kind) {
  // No token is given: the runner is expected to answer with ConfirmationRequired, so a success
  // means something ran and is turned into an internal error. Other errors, such as a read-only or
  // length refusal, pass through.
  AgentStatement probe{sql, kind, std::nullopt};
  auto answered = co_await turn.run(std::move(probe));
  if (answered) co_return fail(AppError::internal("a statement ran when only its confirmation was asked for"));
  if (const auto* need = std::get_if<errors::ConfirmationRequired>(&answered.error().variant()))
    co_return *need;
  co_return fail(std::move(answered.error()));
}

// A statement refused before it ran: the error to the user, the text for the model.
Task<std::string> report_refusal(const AgentTurn& turn, const std::string& sql, const AppError& error) {
  // The same error event and model text that run_and_report gives for a failed run.
  const std::string message = error.message();
  agent_event::QueryError err{sql, message};
  AgentEvent err_event{std::move(err)};
  co_await send_event(turn.events, err_event);
  co_return "[Query error: " + message + "]";
}

}  // namespace

// Each iteration streams one answer and handles at most one SQL block; after max_iterations, one
// more non-streamed call gives the final answer. Returns the last answer whenever the turn ends
// early.
Task<std::optional<ai::AiResponse>> run_agent_loop(AgentTurn turn) {
  // A working copy; the turn's own conversation stays as it was.
  std::vector<ai::ChatMessage> conversation = turn.conversation;
  std::optional<ai::AiResponse> last;
  auto user_says = [&conversation](std::string text) { conversation.push_back(ai::ChatMessage{"user", std::move(text)}); };
  auto gone = [&turn] { return turn.cancelled && turn.cancelled->load(); };
  for (std::uint32_t i = 0; i < turn.config.max_iterations; ++i) {
    if (gone()) co_return last;
    auto streamed = co_await relay_agent_chunks(turn, conversation);
    if (!streamed) {
      agent_event::QueryError err{"", streamed.error().message()};
      AgentEvent err_event{std::move(err)};
      co_await send_event(turn.events, err_event);
      co_return last;
    }
    ai::AiResponse answer = std::move(*streamed);
    // An off-scope answer ends the turn: a notice chunk goes out, and the content is replaced by
    // the refusal. The answer is never added to the conversation.
    if (auto lang = find_off_scope_code_language(answer.content)) {
      log::emit(log::Level::Warn, "ravidude.scope",
                "blocked off-topic response in agent loop (language=" + *lang + ", model=" + turn.model +
                    ", iteration=" + std::to_string(i) + ")");
      const std::string refusal = off_scope_refusal(turn.database_name);
      agent_event::Chunk notice{"\n\n---\n\n**Response blocked.** " + refusal};
      AgentEvent notice_event{std::move(notice)};
      co_await send_event(turn.events, notice_event);
      answer.content = refusal;
      agent_event::ResponseEnd end{answer};
      AgentEvent end_event{std::move(end)};
      co_await send_event(turn.events, end_event);
      co_return answer;
    }
    auto sql = extract_sql_blocks(answer.content);
    // The assistant's message is added before its SQL runs, so the outcome follows it in the
    // conversation.
    conversation.push_back(ai::ChatMessage{"assistant", answer.content});
    last = answer;
    if (!sql) {
      agent_event::ResponseEnd end{answer};
      AgentEvent end_event{std::move(end)};
      co_await send_event(turn.events, end_event);
      co_return answer;
    }
    // SQL using a listed side-channel phrase or routine is refused without asking the user; the
    // error goes to the model and the loop goes on.
    if (auto label = check_agent_sql(*sql, turn.database_type)) {
      const std::string message = "Blocked by safety policy: query uses `" + *label +
                                  "` which the AI agent is not allowed to invoke. Run the query manually from the "
                                  "SQL editor if you intend the side effect, or revise the query.";
      log::emit(log::Level::Warn, "ravidude.safety", "agent rejected dangerous read-only SQL", {{"label", *label}});
      agent_event::QueryError err{*sql, message};
      AgentEvent err_event{std::move(err)};
      co_await send_event(turn.events, err_event);
      user_says("[Query error: " + message + "]");
      continue;
    }
    // A text that changes the session (SET search_path, USE, ...) would change what the user's
    // own later statements do, and a function the classifier does not know to only read may
    // run SQL of its own (query_to_xml, a user's function): both wait for approval like a write.
    const bool read_only = sql::reads_only(*sql, turn.database_type);
    std::optional<std::string> outcome;
    // review_all forces a question even for text that only reads.
    if (read_only && !turn.config.review_all->load()) {
      AgentStatement st{*sql, AgentRunKind::UnapprovedRead, std::nullopt};
      outcome = co_await run_and_report(turn, *sql, std::move(st));
    } else {
      // A read asked about only because of review_all keeps REVIEW_REQUESTED as its reason.
      std::vector<std::string> dangers{"REVIEW_REQUESTED"};
      if (!read_only) {
        auto need = co_await confirmation_step(turn, *sql, AgentRunKind::Propose);
        if (!need) {
          // Refused before anyone could be asked (read-only mode, too long).
          user_says(co_await report_refusal(turn, *sql, need.error()));
          // continue skips the limit check at the end of the loop, so it is made here too.
          if (i + 1 == turn.config.max_iterations) user_says(std::string(kLimitReached));
          continue;
        }
        // WRITE_OPERATION stands in when the proposal carried no flags.
        dangers = need->operations.empty() ? std::vector<std::string>{"WRITE_OPERATION"} : need->operations;
      }
      // The id ties the user's reply to this question.
      const std::string request_id = new_request_id();
      agent_event::ConfirmRequest ask{request_id, *sql, dangers};
      AgentEvent ask_event{std::move(ask)};
      co_await send_event(turn.events, ask_event);
      std::optional<bool> approved;
      // Replies carrying another id, left over from earlier questions, are discarded.
      while (!approved) {
        auto reply = co_await turn.approvals.receive();
        if (!reply) co_return last;  // the socket or the turn is gone
        if (reply->request_id == request_id) approved = reply->approved;
      }
      if (*approved) {
        // The token is issued now, when the user said yes: an approval never meets a token
        // that expired while the question waited.
        auto given = co_await confirmation_step(turn, *sql, AgentRunKind::Approve);
        if (given) {
          // Read text approved under review_all runs as ApprovedRead, and the rest as
          // ApprovedWrite, with the fresh token.
          AgentStatement st{*sql, read_only ? AgentRunKind::ApprovedRead : AgentRunKind::ApprovedWrite,
                            given->confirmation_token};
          outcome = co_await run_and_report(turn, *sql, std::move(st));
        } else {
          outcome = co_await report_refusal(turn, *sql, given.error());
        }
      } else {
        user_says(std::string(kDenied));
      }
    }
    // nullopt when the turn was cancelled before the statement ran: nothing is added.
    if (outcome) user_says(std::move(*outcome));
    if (i + 1 == turn.config.max_iterations) user_says(std::string(kLimitReached));
  }
  if (gone()) co_return last;
  auto final_call = turn.provider->chat(turn.model, conversation, turn.system_prompt);
  auto final_answer = co_await std::move(final_call);
  // If the final call fails, no ResponseEnd is sent and the last streamed answer is returned.
  if (!final_answer) co_return last;
  agent_event::ResponseEnd end{*final_answer};
  AgentEvent end_event{std::move(end)};
  co_await send_event(turn.events, end_event);
  co_return std::move(*final_answer);
}

}  // namespace lumvex::ops
