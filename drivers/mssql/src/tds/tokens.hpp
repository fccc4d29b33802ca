#pragma once
// The token stream of server replies: column descriptions, typed values and the tokens
// the session set-up and statements need, and their writers (token_reader.hpp reads them).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tds/wire.hpp"

namespace lumvex::mssql::tds {

enum DataType : std::uint8_t {
  kNull = 0x1F, kInt1 = 0x30, kBit = 0x32, kInt2 = 0x34, kInt4 = 0x38, kDateTim4 = 0x3A, kFlt4 = 0x3B,
  kMoney = 0x3C, kDateTime = 0x3D, kFlt8 = 0x3E, kMoney4 = 0x7A, kInt8 = 0x7F,
  kGuid = 0x24, kIntN = 0x26, kDecimal = 0x37, kNumeric = 0x3F, kBitN = 0x68, kDecimalN = 0x6A,
  kNumericN = 0x6C, kFltN = 0x6D, kMoneyN = 0x6E, kDateTimN = 0x6F, kDateN = 0x28, kTimeN = 0x29,
  kDateTime2N = 0x2A, kDateTimeOffsetN = 0x2B, kChar = 0x2F, kVarChar = 0x27, kBinary = 0x2D,
  kVarBinary = 0x25, kBigVarBinary = 0xA5, kBigVarChar = 0xA7, kBigBinary = 0xAD, kBigChar = 0xAF,
  kNVarChar = 0xE7, kNChar = 0xEF, kXml = 0xF1, kUdt = 0xF0, kText = 0x23, kImage = 0x22, kNText = 0x63,
  kSsVariant = 0x62,
};

struct Collation {
  std::uint32_t info = 0;  // LCID (20 bits), flags (8), version (4)
  std::uint8_t sort_id = 0;
  std::uint32_t lcid() const { return info & 0xFFFFF; }
  bool utf8() const { return (info >> 26) & 1; }
  // The Windows code page of VARCHAR data under this collation.
  unsigned code_page() const;
};

struct TypeInfo {
  std::uint8_t type = kNull;
  std::uint32_t max_len = 0;  // declared length (bytes); 0xFFFF for MAX
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  Collation collation;
  bool plp = false;
};

struct ColumnDesc {
  std::string name;
  TypeInfo type;
  std::uint16_t flags = 0;
  bool nullable() const { return flags & 1; }
  // The type the column is reported as: nullable families by their width.
  std::uint8_t reported_type() const;
};

struct Guid {
  std::array<std::uint8_t, 16> b{};
  bool operator==(const Guid&) const = default;
};
struct Decimal {  // value = (negative ? -1 : 1) * magnitude / 10^scale
  unsigned __int128 magnitude = 0;
  bool negative = false;
  std::uint8_t scale = 0;
  bool operator==(const Decimal&) const = default;
};
struct Money {  // ten-thousandths
  std::int64_t units = 0;
  bool operator==(const Money&) const = default;
};
struct DateTime {  // days since 1900-01-01, 1/300 s ticks since midnight
  std::int32_t days = 0;
  std::uint32_t ticks = 0;
  bool operator==(const DateTime&) const = default;
};
struct SmallDateTime {
  std::uint16_t days = 0;
  std::uint16_t minutes = 0;
  bool operator==(const SmallDateTime&) const = default;
};
struct Date {  // days since 0001-01-01
  std::uint32_t days = 0;
  bool operator==(const Date&) const = default;
};
struct Time {  // increments of 10^-scale s since midnight
  std::uint64_t increments = 0;
  std::uint8_t scale = 7;
  bool operator==(const Time&) const = default;
};
struct DateTime2 {
  Date date;
  Time time;
  bool operator==(const DateTime2&) const = default;
};
struct DateTimeOffset {  // the UTC instant and the offset in minutes
  Date date;
  Time time;
  std::int16_t offset_minutes = 0;
  bool operator==(const DateTimeOffset&) const = default;
};

using Value = std::variant<std::monostate, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                           bool, std::string, Guid, Bytes, Decimal, Money, DateTime, SmallDateTime, Date, Time,
                           DateTime2, DateTimeOffset>;
using RowValues = std::vector<Value>;

struct ServerMessage {
  std::uint32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t klass = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;
};

enum DoneStatus : std::uint16_t {
  kDoneMore = 0x1, kDoneError = 0x2, kDoneInXact = 0x4, kDoneCount = 0x10, kDoneAttn = 0x20, kDoneSrvError = 0x100,
};

struct Done {
  std::uint8_t token = 0xFD;
  std::uint16_t status = 0;
  std::uint16_t cur_cmd = 0;
  std::uint64_t row_count = 0;
};

struct EnvChange {
  std::uint8_t type = 0;
  std::string new_text;
  std::string old_text;
  Bytes new_bytes;
  Bytes old_bytes;
  std::string routing_host;
  std::uint16_t routing_port = 0;
};

struct LoginAck {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;
  std::string prog_name;
  std::uint32_t prog_version = 0;
};

struct ColMetadata {
  std::vector<ColumnDesc> columns;
};
// A row: its values are in the reader's row().
struct RowToken {};
struct Sspi {
  Bytes data;
};
struct FedAuthInfo {
  Bytes data;
};
struct FeatureExtAck {
  std::vector<std::pair<std::uint8_t, Bytes>> features;
};
struct ReturnStatus {
  std::int32_t value = 0;
};
struct ErrorToken {
  ServerMessage m;
};
struct InfoToken {
  ServerMessage m;
};
struct Ignored {
  std::uint8_t token = 0;
};

using Token = std::variant<ColMetadata, RowToken, Done, ErrorToken, InfoToken, LoginAck, EnvChange, Sspi,
                           FedAuthInfo, FeatureExtAck, ReturnStatus, Ignored>;

// Writers used by the test server (and for request parameters).
void write_type_info(Writer& w, const TypeInfo& t);
// PLP values go out in chunks of `plp_chunk` bytes, or in two halves when it is 0.
void write_value(Writer& w, const TypeInfo& t, const Value& v, std::size_t plp_chunk = 0);
void write_colmetadata(Writer& w, const std::vector<ColumnDesc>& cols);
void write_row(Writer& w, const std::vector<ColumnDesc>& cols, const RowValues& row, std::size_t plp_chunk = 0);
void write_done(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t rows, std::uint16_t cur_cmd = 0xC1);
void write_message(Writer& w, bool error, const ServerMessage& m);
void write_loginack(Writer& w, const LoginAck& a);
void write_envchange_text(Writer& w, std::uint8_t type, std::string_view now, std::string_view before);
void write_envchange_routing(Writer& w, std::string_view host, std::uint16_t port);
void write_envchange_transaction(Writer& w, std::uint8_t type, std::uint64_t descriptor);

// Decodes VARCHAR bytes by the collation's code page into UTF-8.
std::string decode_varchar(std::span<const std::uint8_t> b, const Collation& c);

}  // namespace lumvex::mssql::tds
