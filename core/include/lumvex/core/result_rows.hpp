#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/cell_value.hpp"

namespace lumvex {

enum class CellKind : std::uint8_t { Null, Bool, Int, Float, Text, Json, Bytes };

// One cell of a ResultRows: its kind and its compact JSON text.
class CellView {
 public:
  CellView() = default;
  CellView(CellKind kind, std::uint8_t flags, std::string_view json) noexcept
      : kind_(kind), flags_(flags), json_(json) {}
  CellKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == CellKind::Null; }
  // The cell as it is written into the answer.
  std::string_view json() const noexcept { return json_; }
  bool boolean() const noexcept { return json_ == "true"; }
  std::int64_t integer() const noexcept;
  double real() const noexcept;
  // Text cells: the text itself, unescaped.
  std::string text() const;
  // Text cells whose JSON form needed no escape: the text without copying.
  bool plain_text() const noexcept { return kind_ == CellKind::Text && (flags_ & kEscaped) == 0; }
  std::string_view text_view() const noexcept { return json_.substr(1, json_.size() - 2); }
  Bytes bytes() const;
  CellValue to_value() const;

  static constexpr std::uint8_t kEscaped = 1;
  static constexpr std::uint8_t kNaN = 2;
  static constexpr std::uint8_t kPosInf = 4;
  static constexpr std::uint8_t kNegInf = 8;

 private:
  CellKind kind_ = CellKind::Null;
  std::uint8_t flags_ = 0;
  std::string_view json_;
};

class ResultRows;

class RowRef {
 public:
  RowRef(const ResultRows* rows, std::size_t index) noexcept : rows_(rows), index_(index) {}
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  CellView cell(std::size_t column) const noexcept;
  CellValue operator[](std::size_t column) const { return cell(column).to_value(); }
  CellValue at(std::size_t column) const { return cell(column).to_value(); }
  CellValue front() const { return cell(0).to_value(); }
  CellValue back() const { return cell(size() - 1).to_value(); }

  // The cells as values, for code that walks a row of a small result.
  class iterator {
   public:
    using value_type = CellValue;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const RowRef* r, std::size_t i) : r_(r), i_(i) {}
    CellValue operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const RowRef* r_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }
  // "[c1,c2,...]", exactly as the answer carries the row.
  std::string_view json() const noexcept;
  Row to_row() const;
  operator Row() const { return to_row(); }
  bool operator==(const Row& other) const;
  bool operator==(const RowRef& other) const;

 private:
  const ResultRows* rows_;
  std::size_t index_;
};

// The rows of one result, held as the compact JSON text they are answered with, in large
// blocks, plus a small record per cell: no allocation per cell, each row written once while
// the driver reads it, and the answer is these blocks copied out as they are.
//
// Building: begin_row(), one CellSink call per cell, then end_row() (or cancel_row()).
class ResultRows final : public CellSink {
 public:
  ResultRows() = default;
  ResultRows(std::initializer_list<Row> rows);
  ResultRows(const std::vector<Row>& rows);  // NOLINT(google-explicit-constructor)
  ResultRows(ResultRows&&) noexcept = default;
  ResultRows& operator=(ResultRows&&) noexcept = default;
  ResultRows(const ResultRows&) = default;
  ResultRows& operator=(const ResultRows&) = default;
  ResultRows& operator=(std::initializer_list<Row> rows);

  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  RowRef operator[](std::size_t i) const noexcept { return RowRef(this, i); }
  RowRef at(std::size_t i) const noexcept { return RowRef(this, i); }
  RowRef front() const noexcept { return RowRef(this, 0); }
  RowRef back() const noexcept { return RowRef(this, rows_.size() - 1); }

  class iterator {
   public:
    using value_type = RowRef;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const ResultRows* r, std::size_t i) : r_(r), i_(i) {}
    RowRef operator*() const { return RowRef(r_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const = default;

   private:
    const ResultRows* r_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_.size()); }

  void begin_row();
  // The bytes the finished row adds to the answer's text, its separating comma included.
  std::size_t end_row();
  void cancel_row();
  void push_back(const Row& row);
  void push_value(const CellValue& v);
  void truncate(std::size_t n);
  void resize(std::size_t n) { truncate(n); }  // only ever shrinks
  void reserve(std::size_t rows, std::size_t cells_per_row = 0);
  void clear();
  std::vector<Row> to_rows() const;

  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t n) override;
  void real(double d) override;
  void text(std::string_view s) override;
  bool json(std::string_view document) override;
  void bytes(std::span<const std::uint8_t> b) override;
  using CellSink::bytes;
  // Json cells whose text is already compact JSON as the writer gives it.
  void json_compact(std::string_view compact);

  // The text between the brackets of the "rows" array, in pieces that are copied out in
  // order: rows [from, to), separated by commas.
  std::vector<std::string_view> text_pieces(std::size_t from, std::size_t to) const;
  std::vector<std::string_view> text_pieces() const { return text_pieces(0, rows_.size()); }
  // The same text appended to out, and its length.
  void append_text(std::string& out, std::size_t from, std::size_t to) const;
  std::size_t text_size(std::size_t from, std::size_t to) const noexcept;
  // The text of all rows as it is copied out, in pieces (blocks and the commas between
  // them); the rows are left empty.
  std::vector<std::string> take_text_blocks();

  bool operator==(const ResultRows& other) const;
  bool operator==(const std::vector<Row>& other) const;

 private:
  friend class RowRef;
  struct CellRecord {
    std::uint32_t offset;  // from the row's '['
    std::uint32_t size;
    CellKind kind;
    std::uint8_t flags;
  };
  struct RowRecord {
    std::uint32_t block;
    std::uint32_t offset;  // of '['; a comma precedes it unless it opens its block
    std::uint32_t size;    // '[' to ']'
    std::uint32_t first_cell;
    std::uint32_t cells;
  };
  std::string& open_block();
  void start_cell();
  char* open_cell(char* base, char* at);
  void finish_cell(CellKind kind, std::uint8_t flags = 0);
  CellView view(const RowRecord& row, const CellRecord& cell) const noexcept;

  std::vector<std::string> blocks_;
  std::vector<RowRecord> rows_;
  std::vector<CellRecord> cells_;
  // The row being built.
  bool in_row_ = false;
  std::size_t row_start_ = 0;  // where the row's comma or '[' begins
  std::size_t row_open_ = 0;   // its '['
  std::size_t cell_start_ = 0;
  std::uint32_t row_cells_ = 0;
};

// Compacts one JSON text as the compact writer writes its value (no white space, strings
// re-escaped, "-0" as "0", a repeated name keeping its last value in the first place).
// False, with out unchanged, when the text is not one JSON value within the nesting limit.
bool append_compact_json(std::string& out, std::string_view document);

}  // namespace lumvex
