#include "lumvex/oracle_thin/query_flow.hpp"

#include "lumvex/oracle_thin/packet.hpp"
#include "lumvex/oracle_thin/types/pickle.hpp"

#include <algorithm>

namespace lumvex::oracle_thin {

StatementFlow::StatementFlow(ThinConnectionState& state, std::string sql, std::vector<OracleValue> binds,
                             StatementOptions options)
    : state_(state), sql_(std::move(sql)), binds_(std::move(binds)), options_(options) {}

ThinResult<StatementFlow::Step> StatementFlow::fail(ThinError e) {
  settle_cache(false);
  return std::unexpected(std::move(e));
}

ThinResult<StatementFlow::Step> StatementFlow::start() {
  if (auto r = check_ready(state_); !r) return std::unexpected(r.error());
  std::optional<ThinStatement> hit;
  if (state_.statement_cache) hit = state_.statement_cache->get(sql_);
  from_cache_ = hit.has_value();
  statement_ = hit ? std::move(*hit) : new_thin_statement(sql_);
  if (is_query()) start_reader(statement_.columns);
  return send_request(statement_);
}

void StatementFlow::start_reader(std::vector<ColumnInfo> columns) {
  const std::uint8_t v = state_.capabilities.ttc_field_version;
  // No more rows than the request asks for, in no more than the result may hold.
  ResponseLimits limits;
  limits.max_rows = prefetch_rows();
  limits.max_result_bytes = options_.max_result_bytes;
  if (options_.cells) {
    options_.cells->clear();
    reader_.emplace(v, std::move(columns), *options_.cells, options_.cell_style, limits);
  } else {
    reader_.emplace(v, std::move(columns), limits);
  }
}

ThinResult<StatementFlow::Step> StatementFlow::send_request(const ThinStatement& s) {
  ExecuteOptions o = is_query() ? ExecuteOptions::query() : ExecuteOptions::dml();
  if (is_query())
    o.prefetch_rows = prefetch_rows();
  else
    o.commit = options_.commit;
  ExecuteRequest r = new_execute_request(s, o);
  if (!binds_.empty() && !s.requires_define) execute_request_set_single_row(r, binds_);
  // The close call takes a sequence number of its own, ahead of the execute.
  if (!state_.cursors_to_close.empty()) {
    r.close_cursors = state_.cursors_to_close;
    r.close_sequence = state_.next_sequence();
  }
  r.sequence_number = state_.next_sequence();
  auto pkt = write_execute_message(r, state_.capabilities, state_.large_sdu);
  if (!pkt) return fail(pkt.error());
  state_.cursors_to_close.clear();
  Step st;
  st.send.push_back(std::move(*pkt));
  return st;
}

ThinResult<StatementFlow::Step> StatementFlow::on_packet(SharedBytes packet) {
  if (lookup_) return lookup_answered(lookup_->on_packet(std::move(packet)));
  if (!packet || packet->size() < 8) return fail(ThinError::packet_too_short(8, packet ? packet->size() : 0));
  const std::uint8_t type = (*packet)[4];
  const ByteView payload = ByteView(*packet).subspan(8);
  if (type == std::uint8_t(PacketType::Marker)) {
    // The server broke the call: answer with a reset, then its error follows in a DATA packet.
    Step st;
    if (!awaiting_error_) st.send.push_back(write_marker_packet(kMarkerReset, state_.large_sdu));
    awaiting_error_ = true;
    return st;
  }
  if (type != std::uint8_t(PacketType::Data))
    return fail(ThinError::unexpected_packet_type(std::uint8_t(PacketType::Data), type));
  if (awaiting_error_) return fail(parse_error_response(payload));
  if (!is_query()) {
    auto r = parse_dml_response(payload);
    if (!r) return fail(r.error());
    result_ = std::move(*r);
    settle_cache(true);
    return Step{{}, true};
  }
  auto done = reader_->feed_packet(std::move(packet));
  if (!done) return fail(done.error());
  if (!*done) return Step{};
  return finish_query();
}

namespace {

constexpr std::string_view kElementTypeSql =
    "SELECT ELEM_TYPE_NAME FROM ALL_COLL_TYPES WHERE OWNER = :1 AND TYPE_NAME = :2";

std::string type_key(const std::string& owner, const std::string& name) { return owner + "." + name; }

bool awaits_element_type(const ColumnInfo& c) {
  return c.oracle_type == OracleType::Object && c.type_name && !c.element_type;
}

// The element types the collection decoder reads; others (object types among them) stay as
// their image.
std::optional<OracleType> element_type_named(std::string_view name) {
  static constexpr std::pair<std::string_view, OracleType> kNames[] = {
      {"VARCHAR2", OracleType::Varchar},         {"VARCHAR", OracleType::Varchar},
      {"NVARCHAR2", OracleType::Varchar},        {"CHAR", OracleType::Char},
      {"NCHAR", OracleType::Char},               {"NUMBER", OracleType::Number},
      {"INTEGER", OracleType::Number},           {"FLOAT", OracleType::Number},
      {"DECIMAL", OracleType::Number},           {"BINARY_INTEGER", OracleType::BinaryInteger},
      {"PLS_INTEGER", OracleType::BinaryInteger}, {"PL/SQL BINARY INTEGER", OracleType::BinaryInteger},
      {"PL/SQL PLS INTEGER", OracleType::BinaryInteger}, {"DATE", OracleType::Date},
      {"RAW", OracleType::Raw},                  {"BINARY_FLOAT", OracleType::BinaryFloat},
      {"BINARY_DOUBLE", OracleType::BinaryDouble}, {"TIMESTAMP", OracleType::Timestamp},
      {"TIMESTAMP WITH TZ", OracleType::TimestampTz}, {"TIMESTAMP WITH LOCAL TZ", OracleType::TimestampLtz},
      {"BOOLEAN", OracleType::Boolean},          {"PL/SQL BOOLEAN", OracleType::Boolean},
  };
  for (const auto& [n, t] : kNames)
    if (n == name) return t;
  return std::nullopt;
}

}  // namespace

ThinResult<StatementFlow::Step> StatementFlow::finish_query() {
  cut_ = reader_->cut_at_byte_limit();
  ThinQueryResult r = reader_->take();
  if (defining_) {
    result_ = std::move(r);
    if (result_.columns.empty() && !shown_.empty()) result_.columns = shown_;
    settle_cache(true);
    return Step{{}, true};
  }
  shown_ = r.columns;
  statement_.cursor_id = r.cursor_id;
  statement_.executed = true;
  statement_set_columns(statement_, r.columns);
  // Cells show a collection by its type's name alone, so only values need the element type.
  for (const auto& c : r.columns) {
    if (options_.cells || !awaits_element_type(c)) continue;
    const std::pair<std::string, std::string> type{c.type_schema.value_or(""), *c.type_name};
    if (!state_.element_types.count(type_key(type.first, type.second)) &&
        std::find(unknown_types_.begin(), unknown_types_.end(), type) == unknown_types_.end())
      unknown_types_.push_back(type);
  }
  if (!unknown_types_.empty()) {
    first_ = std::move(r);
    return next_lookup();
  }
  return after_first_answer(std::move(r));
}

ThinResult<StatementFlow::Step> StatementFlow::after_first_answer(ThinQueryResult first) {
  const bool typed = apply_element_types();
  if (needs_define(statement_.columns) && !statement_.requires_define) {
    defining_ = true;
    define_ = define_copy(statement_, statement_.columns, statement_.cursor_id);
    start_reader(define_->columns);
    return send_request(*define_);
  }
  // The rows came with their collections as images: they are decoded now, with the element
  // types, rather than read again by running the statement a second time.
  if (typed) {
    if (auto decoded = decode_collections(first); !decoded) return fail(std::move(decoded.error()));
  }
  result_ = std::move(first);
  if (result_.columns.empty() && !shown_.empty()) result_.columns = shown_;
  settle_cache(true);
  return Step{{}, true};
}

bool StatementFlow::apply_element_types() {
  bool any = false;
  for (auto& c : statement_.columns) {
    if (!awaits_element_type(c)) continue;
    auto it = state_.element_types.find(type_key(c.type_schema.value_or(""), *c.type_name));
    if (it == state_.element_types.end() || !it->second) continue;
    c.element_type = *it->second;
    any = true;
  }
  return any;
}

ThinResult<void> StatementFlow::decode_collections(ThinQueryResult& first) const {
  for (std::size_t i = 0; i < statement_.columns.size(); ++i) {
    const ColumnInfo& c = statement_.columns[i];
    if (c.oracle_type != OracleType::Object || !c.type_name || !c.element_type) continue;
    if (i < first.columns.size()) first.columns[i].element_type = c.element_type;
    // A value repeated from the row before shares its object: it is decoded once.
    std::shared_ptr<const DbObject> last;
    OracleValue last_decoded;
    for (auto& row : first.rows) {
      if (i >= row.values.size() || row.values[i].kind() != OracleValue::Kind::Collection) continue;
      std::shared_ptr<const DbObject> o = std::get<14>(row.values[i].data);
      if (o && o == last) {
        row.values[i] = last_decoded;
        continue;
      }
      if (!o || !o->is_collection || o->values.size() != 1 || o->values[0].first != "_raw_data" ||
          o->values[0].second.kind() != OracleValue::Kind::Bytes)
        continue;
      auto v = read_collection_column(c, std::get<2>(o->values[0].second.data));
      if (!v) return std::unexpected(std::move(v.error()));
      last = std::move(o);
      last_decoded = *v;
      row.values[i] = std::move(*v);
    }
  }
  return {};
}

ThinResult<StatementFlow::Step> StatementFlow::next_lookup() {
  if (unknown_types_.empty()) {
    ThinQueryResult first = std::move(*first_);
    first_.reset();
    return after_first_answer(std::move(first));
  }
  const auto& [owner, name] = unknown_types_.front();
  lookup_ = std::make_unique<StatementFlow>(state_, std::string(kElementTypeSql),
                                            std::vector<OracleValue>{OracleValue::string(owner), OracleValue::string(name)},
                                            StatementOptions{1, false});
  auto step = lookup_->start();
  if (!step) return lookup_answered(std::move(step));
  return step;
}

ThinResult<StatementFlow::Step> StatementFlow::lookup_answered(ThinResult<Step> step) {
  if (step && !step->done) return step;
  // A type that cannot be looked up keeps its collections as images; a failed transport
  // fails the next send.
  std::optional<OracleType> type;
  if (step) {
    const auto& rows = lookup_->result().rows;
    if (!rows.empty() && !rows[0].values.empty() && rows[0].values[0].kind() == OracleValue::Kind::String)
      type = element_type_named(std::get<1>(rows[0].values[0].data));
  }
  const auto& [owner, name] = unknown_types_.front();
  state_.element_types[type_key(owner, name)] = type;
  unknown_types_.erase(unknown_types_.begin());
  lookup_.reset();
  return next_lookup();
}

void StatementFlow::close_later(std::uint16_t cursor) {
  auto& list = state_.cursors_to_close;
  if (cursor != 0 && std::find(list.begin(), list.end(), cursor) == list.end()) list.push_back(cursor);
}

// No statement keeps its server cursor past its call: every cursor this one opened is closed
// with the next call, or the session runs out of them.
void StatementFlow::settle_cache(bool ok) {
  if (!ok) {
    // The define request had the cursor of the first answer.
    if (defining_) close_later(statement_.cursor_id);
    if (state_.statement_cache && from_cache_) {
      state_.statement_cache->release(sql_);
      close_later(state_.statement_cache->mark_cursor_closed(sql_));
    }
    return;
  }
  close_later(result_.cursor_id);
  if (!state_.statement_cache) return;
  StatementCache& cache = *state_.statement_cache;
  if (from_cache_) {
    cache.release(sql_);
  } else if (result_.cursor_id != 0 && statement_.kind != StatementKind::Ddl) {
    ThinStatement keep = statement_;
    keep.cursor_id = result_.cursor_id;
    keep.executed = true;
    close_later(cache.put(sql_, std::move(keep)));
  }
  close_later(cache.mark_cursor_closed(sql_));
}

}  // namespace lumvex::oracle_thin
