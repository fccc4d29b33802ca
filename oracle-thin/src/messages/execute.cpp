/*
 * Encodes the call that executes, re-executes or fetches a statement, along with its bind or
 * define descriptions and its bind values. new_execute_request picks the function code, using a
 * re-execute form only when reexecute holds. write_execute_message writes an optional cursor-close
 * piggyback and the call header. It then writes either the short re-execute body or the full form:
 * option words, SQL text, thirteen ub4 values, and a define or bind section. The bind section
 * describes each column from the first row, sizes it from all rows, and writes every row through
 * write_bind_values, which encodes each value kind.
 */
#include "lumvex/oracle_thin/messages/execute.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"
#include "lumvex/oracle_thin/types/pickle.hpp"
#include "lumvex/oracle_thin/types/vector.hpp"
#include "lumvex/oracle_thin/types/oson.hpp"

namespace lumvex::oracle_thin {
namespace {

constexpr std::uint32_t kMaxLongSize = 0x7FFFFFFF;
constexpr std::uint64_t kLobPrefetch = 0x2000000;
constexpr std::uint16_t kCharsetUtf8 = 873;

// Returns the first failed write's error from the enclosing function. The do-while lets the macro
// stand as one statement after an if.
#define TRY(expr)                                      \
  do {                                                 \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

// A statement already parsed on a cursor (nonzero id, executed, with SQL) can be re-executed by
// cursor id alone. DDL, a needed full execute or define, describe-only, batch errors or a
// scrollable cursor each force the full execute form instead.
bool reexecute(const ThinStatement& s, const ExecuteOptions& o) {
  return s.cursor_id != 0 && s.executed && !s.sql.empty() && s.kind != StatementKind::Ddl &&
         !s.requires_full_execute && !s.requires_define && !o.describe_only && !o.batch_errors && !o.scrollable;
}

// A define call carries no binds. Otherwise the statement's declared binds decide the count. With
// none declared, the first bind row's width is used, and no rows means zero.
std::uint32_t bind_count(const ExecuteRequest& r) {
  if (r.statement->requires_define) return 0;
  if (!r.statement->binds.empty()) return std::uint32_t(r.statement->binds.size());
  return r.bind_rows.empty() ? 0 : std::uint32_t(r.bind_rows.front().size());
}

// The SQL text is sent when no cursor exists yet, and for DDL on every call.
bool sends_sql(const ThinStatement& s) { return s.cursor_id == 0 || s.kind == StatementKind::Ddl; }

std::string json_text(const JsonValue& v) { return write_json(v); }

// Gives the length used to size a bind buffer: text and byte lengths, the length of the serialized
// JSON text, and for vectors 8 bytes per dimension (64 per element in binary format). Other kinds
// return 0, and describe gives them fixed sizes.
std::size_t value_length(const OracleValue& v) {
  switch (v.kind()) {
    case OracleValue::Kind::String: return std::get<1>(v.data).size();
    case OracleValue::Kind::Bytes: return std::get<2>(v.data).size();
    case OracleValue::Kind::Json: return json_text(std::get<11>(v.data)).size();
    case OracleValue::Kind::Vector: {
      const auto& vec = std::get<12>(v.data);
      if (vec.sparse) return std::size_t(vec.sparse_data.num_dimensions) * 8;
      return vec.dense.count() * (vec.dense.format == VectorElements::Format::Binary ? 64 : 8);
    }
    default: return 0;
  }
}

// One bind's wire description: the type code, the buffer size, the ub8 written after it
// (kLobPrefetch for LOB-like kinds), and csfrm, which also decides whether the UTF-8 charset id is
// sent.
struct BindDescription {
  std::uint8_t type;
  std::uint32_t buffer_size;
  std::uint64_t cont_flags;
  std::uint8_t csfrm;
};

// The type OID of a bound collection: the bytes of a String or Bytes entry, else none.
std::optional<ByteView> bind_type_oid(const DbObject& o) {
  const OracleValue* v = db_object_get(o, "_type_oid");
  if (!v) return std::nullopt;
  if (v->kind() == OracleValue::Kind::String) {
    const auto& s = std::get<1>(v->data);
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  if (v->kind() == OracleValue::Kind::Bytes) return ByteView(std::get<2>(v->data));
  return std::nullopt;
}

// Returns empty text when the entry is missing or is not a String.
std::string bind_entry_text(const DbObject& o, std::string_view name) {
  const OracleValue* v = db_object_get(o, name);
  return v && v->kind() == OracleValue::Kind::String ? std::get<1>(v->data) : std::string();
}

// Fills the collection type info that encode_pickle needs from the object's underscore-prefixed
// entries. The defaults are a VARCHAR2 element and a VARRAY. _collection_type 1 selects index-by
// and 2 selects nested table; any other value keeps VARRAY.
CollectionTypeInfo bind_collection_type_info(const DbObject& o) {
  CollectionTypeInfo info;
  info.schema = bind_entry_text(o, "_type_schema");
  info.name = bind_entry_text(o, "_type_name");
  info.package = std::nullopt;
  info.is_collection = true;
  info.element_type = OracleType::Varchar;
  if (const OracleValue* e = db_object_get(o, "_element_type")) {
    if (const auto code = oracle_value_as_i64(*e)) {
      // Only the low byte names the type; anything that is no known code falls back to VARCHAR2.
      if (auto t = oracle_type_from_code(static_cast<std::uint8_t>(static_cast<std::uint64_t>(*code) & 0xFF)))
        info.element_type = *t;
    }
  }
  info.collection_kind = CollectionTypeInfo::Varray;
  if (const OracleValue* k = db_object_get(o, "_collection_type")) {
    const auto kind = oracle_value_as_i64(*k);
    if (kind == 1) info.collection_kind = CollectionTypeInfo::IndexBy;
    else if (kind == 2) info.collection_kind = CollectionTypeInfo::NestedTable;
  }
  return info;
}

// An object with no elements is sent in the null-object form: five zero fields and a final 1, with
// no type OID and no image. Any other object must carry its OID, and its pickled image follows the
// OID framing.
ThinResult<void> write_collection_bind(WriteBuffer& w, const DbObject& o) {
  if (o.elements.empty()) {
    // The null object.
    TRY(w.write_ub4(0));
    TRY(w.write_ub4(0));
    TRY(w.write_ub4(0));
    TRY(w.write_ub2(0));
    TRY(w.write_ub4(0));
    return w.write_ub4(1);
  }
  const auto oid = bind_type_oid(o);
  if (!oid) return std::unexpected(ThinError::protocol("Collection missing type OID for IN binding"));
  Bytes toid;
  // The OID bytes sit between a fixed 4-byte prefix and a 16-byte suffix, so a 16-byte OID gives a
  // 36-byte buffer.
  toid.reserve(4 + oid->size() + 16);
  toid.insert(toid.end(), {0x00, 0x22, 0x02, 0x08});
  toid.insert(toid.end(), oid->begin(), oid->end());
  toid.insert(toid.end(), 13, 0x00);
  toid.insert(toid.end(), {0x01, 0x00, 0x01});
  auto image = encode_pickle(o, bind_collection_type_info(o));
  if (!image) return std::unexpected(image.error());
  TRY(w.write_ub4(std::uint32_t(toid.size())));
  TRY(w.write_bytes_with_length(ByteView(toid)));
  TRY(w.write_ub4(0));
  TRY(w.write_ub4(0));
  TRY(w.write_ub4(0));
  TRY(w.write_ub4(std::uint32_t(image->size())));
  TRY(w.write_ub4(1));
  return w.write_bytes_with_length(ByteView(*image));
}

// m is the longest value seen in the bind's column. Example: a String column whose values are all
// empty gets buffer size 1, not 0. A JSON column gets 100 for m 50 and 300 for m 300. A LOB
// locator supplies its own type code, with csfrm 0 for BLOB and 1 otherwise.
BindDescription describe(const OracleValue& v, std::size_t m) {
  // Clamped so a length above 32 bits cannot wrap around.
  const auto m32 = std::uint32_t(std::min<std::size_t>(m, 0xFFFFFFFFu));
  switch (v.kind()) {
    case OracleValue::Kind::Null: return {1, 1, 0, 1};
    case OracleValue::Kind::String: return {1, std::max<std::uint32_t>(m32, 1), 0, 1};
    case OracleValue::Kind::Bytes: return {23, std::max<std::uint32_t>(m32, 1), 0, 0};
    case OracleValue::Kind::Integer:
    case OracleValue::Kind::Number: return {2, 22, 0, 0};
    case OracleValue::Kind::Float: return {101, 8, 0, 0};
    case OracleValue::Kind::Date: return {12, 7, 0, 0};
    case OracleValue::Kind::Timestamp: return {180, 13, 0, 0};
    case OracleValue::Kind::RowId: return {1, 18, 0, 1};
    case OracleValue::Kind::Boolean: return {252, 1, 0, 0};
    case OracleValue::Kind::Lob: {
      const auto& l = std::get<10>(v.data);
      if (l.form == LobValue::Form::Locator && l.locator) {
        const auto t = l.locator->oracle_type;
        return {oracle_type_code(t), 112, kLobPrefetch, std::uint8_t(t == OracleType::Blob ? 0 : 1)};
      }
      return {112, 112, kLobPrefetch, 1};
    }
    case OracleValue::Kind::Json: return {119, m32 <= 100 ? 100 : m32, kLobPrefetch, 1};
    case OracleValue::Kind::Vector: return {127, m32 <= 100 ? 100 : m32, kLobPrefetch, 0};
    case OracleValue::Kind::Cursor: return {102, 0, 0, 0};
    case OracleValue::Kind::Collection: return {109, 0, 0, 0};
  }
  return {1, 1, 0, 1};
}

// The caller must have at least one bind row; write_execute_message checks has_values first. Types
// come from the first row only, while buffer sizes come from the largest value in each column
// across all rows. Example: values of 3 and 10 characters give size 10.
ThinResult<void> write_bind_section(WriteBuffer& w, const ExecuteRequest& r, std::uint8_t field_version) {
  const auto& first = r.bind_rows.front();
  std::vector<std::size_t> max_len(first.size(), 0);
  // Columns past the first row's width are not sized.
  for (const auto& row : r.bind_rows)
    for (std::size_t i = 0; i < row.size() && i < max_len.size(); ++i)
      max_len[i] = std::max(max_len[i], value_length(row[i]));
  for (std::size_t i = 0; i < first.size(); ++i) {
    const BindDescription d = describe(first[i], max_len[i]);
    TRY(w.write_u8(d.type));
    TRY(w.write_u8(1));
    TRY(w.write_u8(0));
    TRY(w.write_u8(0));
    TRY(w.write_ub4(d.buffer_size));
    TRY(w.write_ub4(0));
    TRY(w.write_ub8(d.cont_flags));
    if (d.type == 109) {
      // Looked up like the value writer does, so the description and the value name the same type.
      std::optional<ByteView> oid;
      if (first[i].kind() == OracleValue::Kind::Collection) oid = bind_type_oid(*std::get<14>(first[i].data));
      if (oid) {
        TRY(w.write_ub4(std::uint32_t(oid->size())));
        TRY(w.write_bytes_with_length(*oid));
        TRY(w.write_ub4(0));
      } else {
        // Without an OID, the collection description carries two zero fields where the OID fields
        // would go.
        TRY(w.write_ub4(0));
        TRY(w.write_ub4(0));
      }
    } else {
      TRY(w.write_ub4(0));
      TRY(w.write_ub2(0));
    }
    // Character binds (csfrm 1) send the UTF-8 charset id; the others send 0.
    TRY(w.write_ub2(d.csfrm == 1 ? kCharsetUtf8 : 0));
    TRY(w.write_u8(d.csfrm));
    TRY(w.write_ub4(0));
    // The extra ub4 exists only from field version 8 on, the same rule the define section follows.
    if (field_version >= 8) TRY(w.write_ub4(0));
  }
  // After all descriptions, each row is written as a 7 byte followed by its values in column
  // order.
  for (const auto& row : r.bind_rows) {
    TRY(w.write_u8(7));
    for (const auto& v : row) TRY(write_bind_values(v, w));
  }
  return {};
}

// Each column description has the same layout as a bind description. LONG and LONG RAW ask for
// kMaxLongSize, and ROWID and UROWID are requested as type 1 of 4000 bytes. CLOB and BLOB add
// kLobPrefetch. JSON and VECTOR ask for 1000000 bytes in both the size and the last field.
ThinResult<void> write_define_section(WriteBuffer& w, const ThinStatement& s, std::uint8_t field_version) {
  for (const auto& c : s.columns) {
    std::uint8_t type = oracle_type_code(c.oracle_type);
    std::uint32_t size = c.buffer_size;
    std::uint64_t cont = 0;
    std::uint32_t last = 0;
    switch (c.oracle_type) {
      case OracleType::Long:
      case OracleType::LongRaw: size = kMaxLongSize; break;
      case OracleType::Rowid:
      case OracleType::Urowid:
        type = 1;
        size = 4000;
        break;
      case OracleType::Clob:
      case OracleType::Blob: cont = kLobPrefetch; break;
      case OracleType::Json:
      case OracleType::Vector:
        size = 1000000;
        cont = kLobPrefetch;
        last = 1000000;
        break;
      default: break;
    }
    TRY(w.write_u8(type));
    TRY(w.write_u8(1));
    TRY(w.write_u8(0));
    TRY(w.write_u8(0));
    TRY(w.write_ub4(size));
    TRY(w.write_ub4(0));
    TRY(w.write_ub8(cont));
    TRY(w.write_ub4(0));
    TRY(w.write_ub2(0));
    TRY(w.write_ub2(c.csfrm != 0 ? kCharsetUtf8 : 0));
    TRY(w.write_u8(c.csfrm));
    TRY(w.write_ub4(last));
    if (field_version >= 8) TRY(w.write_ub4(0));
  }
  return {};
}

// False both for no rows and for an empty first row; in either case no bind section is written.
bool has_values(const ExecuteRequest& r) { return !r.bind_rows.empty() && !r.bind_rows.front().empty(); }

// The 40-byte locator that frames a JSON or VECTOR image of n bytes.
ThinResult<void> write_locator_prefix(WriteBuffer& w, std::size_t n) {
  TRY(w.write_ub4(40));
  TRY(w.write_u8(40));
  TRY(w.write_u16_be(38));
  TRY(w.write_u16_be(4));
  TRY(w.write_u8(0x61));
  TRY(w.write_u8(0x08));
  TRY(w.write_u16_be(0));
  TRY(w.write_u16_be(1));
  TRY(w.write_u64_be(n));
  TRY(w.write_u16_be(0));
  TRY(w.write_u16_be(0));
  TRY(w.write_u16_be(0));
  TRY(w.write_u64_be(0));
  return w.write_u64_be(0);
}

ThinResult<void> write_framed_image(WriteBuffer& w, const Bytes& image, const char* what) {
  // Longer images have no framing that the length readers can tell from the chunked and
  // null indicators, so they are refused rather than sent in a form the server may misread.
  if (image.empty() || image.size() > 252)
    return std::unexpected(ThinError::feature_not_supported(std::string(what) + " bind images over 252 bytes"));
  TRY(write_locator_prefix(w, image.size()));
  TRY(w.write_u8(std::uint8_t(image.size())));
  return w.write_bytes(image);
}

// The number image's length goes in one byte ahead of it.
ThinResult<void> write_number_text(WriteBuffer& w, std::string_view text) {
  auto img = encode_number(text);
  if (!img) return std::unexpected(img.error());
  TRY(w.write_u8(std::uint8_t(img->size())));
  return w.write_bytes(*img);
}

}  // namespace

// A re-executed query with a nonzero prefetch asks for rows in the same call. Otherwise the
// function code keeps the request's default.
ExecuteRequest new_execute_request(const ThinStatement& statement, ExecuteOptions options) {
  ExecuteRequest r;
  r.statement = &statement;
  r.options = options;
  if (reexecute(statement, options))
    r.function_code = statement.kind == StatementKind::Query && options.prefetch_rows != 0
                          ? kFunctionReexecuteAndFetch
                          : kFunctionReexecute;
  return r;
}

void execute_request_set_single_row(ExecuteRequest& r, std::vector<OracleValue> row) {
  r.bind_rows.clear();
  r.bind_rows.push_back(std::move(row));
}

// Example: a new query (cursor 0) with no binds, execute and fetch set, prefetch 100 and no commit
// gets 0x1 | 0x20 | 0x40 | 0x8000 = 0x8061. Describe-only clears the execute, fetch, commit and
// 0x8000 bits and sets 0x20000 instead.
std::uint32_t execute_options_word(const ThinStatement& s, const ExecuteOptions& o, std::uint32_t binds) {
  std::uint32_t w = 0;
  if (s.cursor_id == 0 || s.kind == StatementKind::Ddl) w |= 0x1;
  if (binds != 0 && !o.scroll_operation) w |= 0x8;
  if (s.requires_define) w |= 0x10;
  if (!s.requires_define && !o.describe_only && !s.sql.empty() && o.execute && !o.scroll_operation) w |= 0x20;
  if (!o.describe_only && o.fetch && o.prefetch_rows != 0 && !s.skip_fetch) w |= 0x40;
  if (o.commit && !o.describe_only) w |= 0x100;
  if (s.kind == StatementKind::PlSql && binds != 0) w |= 0x400;
  if (s.kind != StatementKind::PlSql && !o.describe_only) w |= 0x8000;
  if (o.describe_only) w |= 0x20000;
  if (o.batch_errors) w |= 0x80000;
  return w;
}

// Written as the tenth of the thirteen ub4 values. A scrollable cursor sets 0x82 and DML row
// counts set 0x4000.
std::uint32_t execute_dml_options_word(const ThinStatement& s, const ExecuteOptions& o) {
  std::uint32_t w = 0;
  if (!s.requires_define && !o.describe_only && !s.sql.empty()) w |= 0x8000;
  if (o.scrollable) w |= 0x82;
  if (o.dml_row_counts) w |= 0x4000;
  return w;
}

ThinResult<Bytes> write_execute_message(const ExecuteRequest& r, const ProtocolCapabilities& caps, bool large_sdu) {
  const ThinStatement& s = *r.statement;
  const ExecuteOptions& o = r.options;
  const std::uint8_t v = caps.ttc_field_version;
  // The initial capacity covers the fixed fields, the SQL, and 5 bytes per cursor id to close.
  WriteBuffer w = start_packet(256 + s.sql_bytes.size() + 5 * r.close_cursors.size());
  TRY(w.write_u16_be(0));
  // Cursors waiting to be closed go ahead of the call as a piggyback with its own sequence number,
  // so they are closed in the same message.
  if (!r.close_cursors.empty()) {
    TRY(w.write_u8(kMsgPiggyback));
    TRY(w.write_u8(kFunctionCloseCursors));
    TRY(w.write_u8(r.close_sequence));
    // Field version 18 and above add a ub8 after the sequence number, both here and in the call
    // header.
    if (v >= 18) TRY(w.write_ub8(0));
    TRY(w.write_u8(1));
    TRY(w.write_ub4(std::uint32_t(r.close_cursors.size())));
    for (auto id : r.close_cursors) TRY(w.write_ub4(id));
  }
  TRY(w.write_u8(3));
  TRY(w.write_u8(r.function_code));
  TRY(w.write_u8(r.sequence_number));
  if (v >= 18) TRY(w.write_ub8(0));
  // The re-execute forms send only the cursor id, a row count, a fetch flag and a commit flag,
  // then any bind rows without descriptions. With fetch, the count is prefetch_rows; without it,
  // execution_count.
  if (r.function_code != kFunctionExecute) {
    const bool fetch = r.function_code == kFunctionReexecuteAndFetch;
    TRY(w.write_ub4(s.cursor_id));
    TRY(w.write_ub4(fetch ? o.prefetch_rows : o.execution_count));
    TRY(w.write_ub4(fetch ? 0x20 : 0));
    TRY(w.write_ub4(fetch ? 0 : (o.commit ? 1 : 0)));
    if (has_values(r))
      for (const auto& row : r.bind_rows) {
        TRY(w.write_u8(7));
        for (const auto& val : row) TRY(write_bind_values(val, w));
      }
    return finish_packet(std::move(w), PacketType::Data, large_sdu);
  }
  const std::uint32_t binds = bind_count(r);
  const bool with_sql = sends_sql(s);
  const bool query = s.kind == StatementKind::Query;
  TRY(w.write_ub4(execute_options_word(s, o, binds)));
  TRY(w.write_ub4(s.cursor_id));
  TRY(w.write_u8(with_sql ? 1 : 0));
  TRY(w.write_ub4(with_sql ? std::uint32_t(s.sql_bytes.size()) : 0));
  TRY(w.write_u8(1));
  TRY(w.write_ub4(13));
  TRY(w.write_u8(0));
  TRY(w.write_u8(0));
  TRY(w.write_ub4(0));
  // Queries send prefetch_rows here and other statements send execution_count.
  TRY(w.write_ub4(query ? o.prefetch_rows : o.execution_count));
  TRY(w.write_ub4(kMaxLongSize));
  TRY(w.write_u8(binds != 0 ? 1 : 0));
  TRY(w.write_ub4(binds));
  for (int i = 0; i < 5; ++i) TRY(w.write_u8(0));
  TRY(w.write_u8(s.requires_define ? 1 : 0));
  TRY(w.write_ub4(s.requires_define ? std::uint32_t(s.columns.size()) : 0));
  TRY(w.write_ub4(0));
  TRY(w.write_u8(0));
  TRY(w.write_u8(1));
  TRY(w.write_u8(0));
  TRY(w.write_ub4(0));
  TRY(w.write_u8(0));
  TRY(w.write_ub4(0));
  TRY(w.write_ub4(0));
  TRY(w.write_u8(o.dml_row_counts ? 1 : 0));
  TRY(w.write_ub4(o.dml_row_counts ? o.execution_count : 0));
  TRY(w.write_u8(o.dml_row_counts ? 1 : 0));
  // Later field versions add fields: five from version 8, and two more from version 9.
  if (v >= 8) {
    TRY(w.write_u8(0));
    TRY(w.write_ub4(0));
    TRY(w.write_u8(0));
    TRY(w.write_ub4(0));
    TRY(w.write_u8(0));
  }
  if (v >= 9) {
    TRY(w.write_u8(0));
    TRY(w.write_ub4(0));
  }
  if (with_sql) TRY(w.write_bytes_with_length(ByteView(s.sql_bytes)));
  // Thirteen ub4 values, as many as the count written earlier. For a query, the second value is 0
  // when the SQL is sent and prefetch_rows otherwise. A scroll operation replaces the scrollable
  // 1s with its orientation and position.
  const std::uint32_t ints[13] = {
      with_sql ? 1u : 0u,
      query ? (with_sql ? 0u : o.prefetch_rows) : o.execution_count,
      0, 0, 0, 0, 0,
      query ? 1u : 0u,
      0,
      execute_dml_options_word(s, o),
      o.scroll_operation ? o.fetch_orientation : (o.scrollable ? 1u : 0u),
      o.scroll_operation ? o.fetch_position : (o.scrollable ? 1u : 0u),
      0};
  for (auto x : ints) TRY(w.write_ub4(x));
  // A define request takes the place of binds, so a statement that needs a define sends no bind
  // values here.
  if (s.requires_define) {
    TRY(write_define_section(w, s, v));
  } else if (has_values(r)) {
    TRY(write_bind_section(w, r, v));
  }
  return finish_packet(std::move(w), PacketType::Data, large_sdu);
}

// Each kind writes its own length prefix. Empty strings and empty byte strings go out as a 0
// length, the same byte a NULL gets. Integers go through their decimal text into the number
// encoding, so 42 is sent as encode_number("42").
ThinResult<void> write_bind_values(const OracleValue& v, WriteBuffer& w) {
  switch (v.kind()) {
    case OracleValue::Kind::Null: return w.write_u8(0);
    case OracleValue::Kind::String: {
      const auto& s = std::get<1>(v.data);
      if (s.empty()) return w.write_u8(0);
      return w.write_bytes_with_length(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    case OracleValue::Kind::Bytes: {
      const auto& b = std::get<2>(v.data);
      if (b.empty()) return w.write_u8(0);
      return w.write_bytes_with_length(ByteView(b));
    }
    case OracleValue::Kind::Integer: return write_number_text(w, std::to_string(std::get<3>(v.data)));
    case OracleValue::Kind::Float: {
      TRY(w.write_u8(8));
      const auto img = encode_binary_double(std::get<4>(v.data));
      return w.write_bytes(img);
    }
    case OracleValue::Kind::Number: return write_number_text(w, std::get<5>(v.data).value);
    case OracleValue::Kind::Date: {
      TRY(w.write_u8(7));
      const auto img = encode_date(std::get<6>(v.data));
      return w.write_bytes(img);
    }
    case OracleValue::Kind::Timestamp: {
      const auto& t = std::get<7>(v.data);
      // The bound image has no room for an offset; sending the local time alone would be a different instant.
      if (t.tz_hour_offset != 0 || t.tz_minute_offset != 0)
        return std::unexpected(ThinError::feature_not_supported("TIMESTAMP binds with a time-zone offset"));
      TRY(w.write_u8(11));
      const auto img = encode_timestamp(t);
      return w.write_bytes(img);
    }
    case OracleValue::Kind::RowId: {
      auto text = rowid_to_text(std::get<8>(v.data));
      // A ROWID with no text form is bound as NULL.
      if (!text) return w.write_u8(0);
      TRY(w.write_u8(18));
      return w.write_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    }
    case OracleValue::Kind::Boolean:
      return std::unexpected(ThinError::feature_not_supported("BOOLEAN binds"));
    case OracleValue::Kind::Lob: {
      const auto& l = std::get<10>(v.data);
      // A LOB that is not a locator, or that has no locator bytes, is sent as NULL.
      if (l.form != LobValue::Form::Locator || !l.locator || !l.locator->locator) return w.write_u8(0);
      const Bytes& loc = *l.locator->locator;
      TRY(w.write_ub4(std::uint32_t(loc.size())));
      return w.write_bytes_with_length(ByteView(loc));
    }
    case OracleValue::Kind::Json: {
      auto image = encode_oson(std::get<11>(v.data));
      if (!image) return std::unexpected(image.error());
      return write_framed_image(w, *image, "JSON");
    }
    case OracleValue::Kind::Vector: return write_framed_image(w, encode_vector(std::get<12>(v.data)), "VECTOR");
    case OracleValue::Kind::Cursor: {
      // Cursor id 0 writes the bytes 1 and 0; any other id writes a count of 1 and then the id,
      // both as ub4.
      const auto id = std::get<13>(v.data).cursor_id;
      if (id == 0) {
        TRY(w.write_u8(1));
        return w.write_u8(0);
      }
      TRY(w.write_ub4(1));
      return w.write_ub4(id);
    }
    case OracleValue::Kind::Collection: return write_collection_bind(w, *std::get<14>(v.data));
  }
  return std::unexpected(ThinError::internal("unknown value kind"));
}

}  // namespace lumvex::oracle_thin
