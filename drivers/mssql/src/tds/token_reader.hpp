#pragma once
// Reads the server's token stream as it arrives. A token cut by a packet boundary waits in
// the input queue where it stopped and the next packet continues it; large values stream
// through in pieces and are decoded once; every count and length is checked against its cap
// before anything is allocated for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumvex/core/input_queue.hpp"
#include "tds/tokens.hpp"

namespace lumvex::mssql::tds {

// The most columns a result may declare: the engine's own limit.
inline constexpr std::size_t kMaxColumns = 4096;
// What a reply may hold back unread: the largest piece read whole (a column description
// with its type names, an ENVCHANGE) and a packet beside it.
inline constexpr std::size_t kReplyQueueCap = std::size_t{1} << 20;

enum class ReadStatus : std::uint8_t { Done, NeedMore, Malformed };

// Reads one TYPE_INFO whole; false when the queue ran short (it is then not ok()) or the type
// is unknown (`*unknown`).
bool read_type_info(InputQueue& q, TypeInfo& t, bool* unknown);

// One value of a column or a parameter. A value that is not all there yet is continued on the
// next call; the long kinds (PLP and TEXT/NTEXT/IMAGE) are decoded piece by piece as they come.
class ValueReader {
 public:
  // Decoded bytes one value may take; the rest of a longer one is skipped and the value is
  // reported as clipped (and read as NULL).
  void set_limit(std::size_t bytes) { limit_ = bytes; }
  // Reads at the queue's mark and commits what it used. NeedMore: call again with more bytes.
  ReadStatus read(InputQueue& q, const TypeInfo& t, Value& out);
  bool clipped() const { return clipped_; }
  // The bytes the queue must hold from its mark before another attempt can get further.
  std::size_t wanted() const { return wanted_; }
  const std::string& error() const { return error_; }

 private:
  enum class Stage : std::uint8_t { Start, PlpChunk, PlpData, TextData };
  ReadStatus short_read(InputQueue& q);
  ReadStatus malformed(std::string why);
  ReadStatus begin_long(const TypeInfo& t, std::uint64_t declared);
  void piece(std::span<const std::uint8_t> b);
  ReadStatus finish_long(const TypeInfo& t, Value& out);

  std::size_t limit_ = SIZE_MAX;
  Stage stage_ = Stage::Start;
  bool unicode_ = false;  // decoded from UTF-16 as it comes
  bool clipped_ = false;
  std::uint64_t declared_ = 0;  // the announced total; ~1 when unknown
  std::uint64_t seen_ = 0;      // wire bytes of the value so far
  std::uint64_t left_ = 0;      // of the current chunk (PLP) or of the value (TEXT)
  std::string text_;
  Bytes bytes_;
  Utf16Decoder utf16_;
  std::size_t wanted_ = 0;
  std::string error_;
};

// One row as the reader hands it out; its storage is reused from row to row.
struct Row {
  RowValues values;
  bool clipped = false;  // a value passed the value limit (and reads as NULL)
  std::uint64_t wire_bytes = 0;
};

class TokenReader {
 public:
  // Decoded bytes a single value may take.
  void set_value_limit(std::size_t bytes) {
    value_limit_ = bytes;
    values_.set_limit(bytes);
  }
  // The next token from the queue. Done: it is in token() (a row's values in row(), a
  // description in columns()). NeedMore: append the next packet and call again.
  ReadStatus next(InputQueue& q);
  Token& token() { return token_; }
  Row& row() { return row_; }
  // The current result's description: COLMETADATA replaces it and rows are read by it.
  const std::vector<ColumnDesc>& columns() const { return columns_; }
  // No token is part-read.
  bool between_tokens() const { return tok_ == 0; }
  const std::string& error() const { return error_; }
  // Forgets a part-read token (a reply abandoned half-way).
  void reset();

 private:
  ReadStatus fail(std::string why);
  ReadStatus short_read(InputQueue& q);
  ReadStatus whole(InputQueue& q);
  ReadStatus metadata(InputQueue& q);
  ReadStatus row(InputQueue& q);
  ReadStatus return_value(InputQueue& q);
  ReadStatus feature_ack(InputQueue& q);
  ReadStatus done(InputQueue& q);

  std::uint8_t tok_ = 0;
  std::uint64_t token_start_ = 0;
  std::size_t wanted_ = 0;  // bytes from the mark the next attempt needs
  // COLMETADATA under way
  std::size_t md_count_ = 0;
  std::vector<ColumnDesc> md_columns_;
  // ROW / NBCROW under way
  std::size_t col_ = 0;
  bool have_bitmap_ = false;
  std::array<std::uint8_t, kMaxColumns / 8> bitmap_{};
  // RETURNVALUE under way
  bool rv_header_ = false;
  TypeInfo rv_type_;
  Value rv_value_;
  ValueReader rv_values_;
  // FEATUREEXTACK under way
  FeatureExtAck ack_;

  std::vector<ColumnDesc> columns_;
  Row row_;
  ValueReader values_;
  std::size_t value_limit_ = SIZE_MAX;
  Token token_;
  std::string error_;
};

}  // namespace lumvex::mssql::tds
