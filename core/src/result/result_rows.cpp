#include "lumvex/core/result_rows.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex {

namespace {

// Rows go into blocks of about this size; a block only grows past it for one long row.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kBlockFill = kBlockBytes - (kBlockBytes >> 3);

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes at most `most` bytes at the end of `b` in place: write(base, at) returns the end
// of what it wrote. The block grows geometrically, as appends make it.
template <class Write>
void put(std::string& b, std::size_t most, Write write) {
  const std::size_t used = b.size();
  b.resize_and_overwrite(used + most, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(write(base, base + used) - base);
  });
}

// The inverse of append_json_string over its own output.
std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u':
        if (i + 4 < body.size()) {
          const int h = hex_value(body[i + 3]), l = hex_value(body[i + 4]);
          if (h >= 0 && l >= 0) out.push_back(static_cast<char>(h * 16 + l));
          i += 4;
        }
        break;
      default: out.push_back(e); break;
    }
  }
  return out;
}

}  // namespace

std::int64_t CellView::integer() const noexcept {
  std::int64_t n = 0;
  std::from_chars(json_.data(), json_.data() + json_.size(), n);
  return n;
}

double CellView::real() const noexcept {
  if (flags_ & kNaN) return std::numeric_limits<double>::quiet_NaN();
  if (flags_ & kPosInf) return std::numeric_limits<double>::infinity();
  if (flags_ & kNegInf) return -std::numeric_limits<double>::infinity();
  double d = 0;
  std::from_chars(json_.data(), json_.data() + json_.size(), d);
  return d;
}

std::string CellView::text() const {
  if (kind_ != CellKind::Text) return std::string(json_);
  if (plain_text()) return std::string(text_view());
  return unescape(text_view());
}

Bytes CellView::bytes() const {
  Bytes out;
  unsigned v = 0;
  bool any = false;
  for (char c : json_) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<unsigned>(c - '0');
      any = true;
    } else if (any) {
      out.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      any = false;
    }
  }
  return out;
}

CellValue CellView::to_value() const {
  switch (kind_) {
    case CellKind::Null: return CellValue::null();
    case CellKind::Bool: return CellValue::boolean(boolean());
    case CellKind::Int: return CellValue::integer(integer());
    case CellKind::Float: return CellValue::real(real());
    case CellKind::Text: return CellValue::text(text());
    case CellKind::Json: {
      auto v = parse_json(json_);
      return v ? CellValue::json(std::move(*v)) : CellValue::null();
    }
    case CellKind::Bytes: return CellValue::bytes(bytes());
  }
  return CellValue::null();
}

std::size_t RowRef::size() const noexcept { return rows_->rows_[index_].cells; }

CellView RowRef::cell(std::size_t column) const noexcept {
  const auto& r = rows_->rows_[index_];
  return rows_->view(r, rows_->cells_[r.first_cell + column]);
}

std::string_view RowRef::json() const noexcept {
  const auto& r = rows_->rows_[index_];
  return std::string_view(rows_->blocks_[r.block]).substr(r.offset, r.size);
}

Row RowRef::to_row() const {
  Row out;
  const std::size_t n = size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(cell(i).to_value());
  return out;
}

bool RowRef::operator==(const Row& other) const {
  if (other.size() != size()) return false;
  for (std::size_t i = 0; i < other.size(); ++i)
    if (!(cell(i).to_value() == other[i])) return false;
  return true;
}

bool RowRef::operator==(const RowRef& other) const {
  if (other.size() != size() || other.json() != json()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (cell(i).kind() != other.cell(i).kind()) return false;
  return true;
}

ResultRows::ResultRows(std::initializer_list<Row> rows) {
  for (const auto& r : rows) push_back(r);
}

ResultRows::ResultRows(const std::vector<Row>& rows) {
  for (const auto& r : rows) push_back(r);
}

ResultRows& ResultRows::operator=(std::initializer_list<Row> rows) {
  clear();
  for (const auto& r : rows) push_back(r);
  return *this;
}

std::string& ResultRows::open_block() {
  if (blocks_.empty() || blocks_.back().size() >= kBlockFill) {
    blocks_.emplace_back();
    if (blocks_.size() > 1) blocks_.back().reserve(kBlockBytes);
  }
  return blocks_.back();
}

void ResultRows::begin_row() {
  std::string& b = open_block();
  row_start_ = b.size();
  put(b, 2, [&](char* base, char* at) {
    if (at != base) *at++ = ',';
    row_open_ = static_cast<std::size_t>(at - base);
    *at++ = '[';
    return at;
  });
  in_row_ = true;
  row_cells_ = 0;
}

std::size_t ResultRows::end_row() {
  std::string& b = blocks_.back();
  put(b, 1, [](char*, char* at) {
    *at = ']';
    return at + 1;
  });
  RowRecord r{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(row_open_),
              static_cast<std::uint32_t>(b.size() - row_open_), static_cast<std::uint32_t>(cells_.size() - row_cells_),
              row_cells_};
  rows_.push_back(r);
  in_row_ = false;
  // Brackets, cells and the commas between them, and the comma after the row.
  return r.size + 1;
}

void ResultRows::cancel_row() {
  if (!in_row_) return;
  blocks_.back().resize(row_start_);
  cells_.resize(cells_.size() - row_cells_);
  if (blocks_.back().empty() && blocks_.size() > 1) blocks_.pop_back();
  in_row_ = false;
  row_cells_ = 0;
}

void ResultRows::start_cell() {
  std::string& b = blocks_.back();
  if (row_cells_ > 0) b.push_back(',');
  cell_start_ = b.size();
}

// Opens a cell in place: its comma, then where its text begins.
char* ResultRows::open_cell(char* base, char* at) {
  if (row_cells_ > 0) *at++ = ',';
  cell_start_ = static_cast<std::size_t>(at - base);
  return at;
}

void ResultRows::finish_cell(CellKind kind, std::uint8_t flags) {
  const std::string& b = blocks_.back();
  cells_.push_back(CellRecord{static_cast<std::uint32_t>(cell_start_ - row_open_),
                              static_cast<std::uint32_t>(b.size() - cell_start_), kind, flags});
  ++row_cells_;
}

CellView ResultRows::view(const RowRecord& row, const CellRecord& cell) const noexcept {
  return CellView(cell.kind, cell.flags,
                  std::string_view(blocks_[row.block]).substr(row.offset + cell.offset, cell.size));
}

void ResultRows::null() {
  put(blocks_.back(), 5, [&](char* base, char* at) {
    at = open_cell(base, at);
    std::memcpy(at, "null", 4);
    return at + 4;
  });
  finish_cell(CellKind::Null);
}

void ResultRows::boolean(bool v) {
  put(blocks_.back(), 6, [&](char* base, char* at) {
    at = open_cell(base, at);
    const std::string_view word = v ? "true" : "false";
    std::memcpy(at, word.data(), word.size());
    return at + word.size();
  });
  finish_cell(CellKind::Bool);
}

void ResultRows::integer(std::int64_t n) {
  put(blocks_.back(), 21, [&](char* base, char* at) {
    at = open_cell(base, at);
    return std::to_chars(at, at + 20, n).ptr;
  });
  finish_cell(CellKind::Int);
}

void ResultRows::real(double d) {
  start_cell();
  append_json_double(blocks_.back(), d);
  std::uint8_t flags = 0;
  if (std::isnan(d)) flags = CellView::kNaN;
  else if (std::isinf(d)) flags = d > 0 ? CellView::kPosInf : CellView::kNegInf;
  finish_cell(CellKind::Float, flags);
}

void ResultRows::text(std::string_view s) {
  std::string& b = blocks_.back();
  // Most text needs no escape: then it is copied between its quotes in one step.
  if (json_string_size(s) == s.size() + 2) {
    put(b, s.size() + 3, [&](char* base, char* at) {
      at = open_cell(base, at);
      *at++ = '"';
      if (!s.empty()) std::memcpy(at, s.data(), s.size());
      at += s.size();
      *at++ = '"';
      return at;
    });
    finish_cell(CellKind::Text);
    return;
  }
  start_cell();
  append_json_string(b, s);
  finish_cell(CellKind::Text, CellView::kEscaped);
}

bool ResultRows::json(std::string_view document) {
  std::string& b = blocks_.back();
  const std::size_t before = b.size();
  start_cell();
  if (!append_compact_json(b, document)) {
    b.resize(before);
    return false;
  }
  finish_cell(CellKind::Json);
  return true;
}

void ResultRows::json_compact(std::string_view compact) {
  start_cell();
  blocks_.back().append(compact);
  finish_cell(CellKind::Json);
}

void ResultRows::bytes(std::span<const std::uint8_t> v) {
  start_cell();
  std::string& b = blocks_.back();
  b.reserve(b.size() + 2 + v.size() * 4);
  b.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) b.push_back(',');
    const unsigned x = v[i];
    if (x >= 100) b.push_back(static_cast<char>('0' + x / 100));
    if (x >= 10) b.push_back(static_cast<char>('0' + (x / 10) % 10));
    b.push_back(static_cast<char>('0' + x % 10));
  }
  b.push_back(']');
  finish_cell(CellKind::Bytes);
}

void ResultRows::push_value(const CellValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          real(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          text(x);
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          json_compact(write_json(x));
        } else {
          bytes(std::span<const std::uint8_t>(x));
        }
      },
      v.v);
}

void ResultRows::push_back(const Row& row) {
  begin_row();
  for (const auto& c : row) push_value(c);
  end_row();
}

void ResultRows::truncate(std::size_t n) {
  if (n >= rows_.size()) return;
  if (n == 0) {
    clear();
    return;
  }
  const RowRecord last = rows_[n - 1];
  rows_.resize(n);
  cells_.resize(last.first_cell + last.cells);
  blocks_.resize(last.block + 1);
  blocks_.back().resize(last.offset + last.size);
}

void ResultRows::reserve(std::size_t rows, std::size_t cells_per_row) {
  rows_.reserve(rows);
  if (cells_per_row) cells_.reserve(rows * cells_per_row);
}

void ResultRows::clear() {
  blocks_.clear();
  rows_.clear();
  cells_.clear();
  in_row_ = false;
  row_cells_ = 0;
}

std::vector<Row> ResultRows::to_rows() const {
  std::vector<Row> out;
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back(RowRef(this, i).to_row());
  return out;
}

std::vector<std::string_view> ResultRows::text_pieces(std::size_t from, std::size_t to) const {
  std::vector<std::string_view> out;
  to = std::min(to, rows_.size());
  std::size_t i = from;
  while (i < to) {
    const std::uint32_t block = rows_[i].block;
    std::size_t j = i;
    while (j + 1 < to && rows_[j + 1].block == block) ++j;
    const std::size_t begin = rows_[i].offset;
    const std::size_t end = rows_[j].offset + rows_[j].size;
    if (!out.empty()) out.emplace_back(",", 1);
    out.push_back(std::string_view(blocks_[block]).substr(begin, end - begin));
    i = j + 1;
  }
  return out;
}

void ResultRows::append_text(std::string& out, std::size_t from, std::size_t to) const {
  for (std::string_view p : text_pieces(from, to)) out.append(p);
}

std::vector<std::string> ResultRows::take_text_blocks() {
  std::vector<std::string> out;
  out.reserve(blocks_.size() * 2);
  for (auto& b : blocks_) {
    if (b.empty()) continue;
    if (!out.empty()) out.emplace_back(",");
    out.push_back(std::move(b));
  }
  clear();
  return out;
}

std::size_t ResultRows::text_size(std::size_t from, std::size_t to) const noexcept {
  to = std::min(to, rows_.size());
  if (from >= to) return 0;
  std::size_t n = to - from - 1;  // the commas between rows
  for (std::size_t i = from; i < to; ++i) n += rows_[i].size;
  return n;
}


bool ResultRows::operator==(const ResultRows& other) const {
  if (other.size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (!(RowRef(this, i) == RowRef(&other, i))) return false;
  return true;
}

bool ResultRows::operator==(const std::vector<Row>& other) const {
  if (other.size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (!(RowRef(this, i) == other[i])) return false;
  return true;
}

bool CellValueSink::json(std::string_view document) {
  auto v = parse_json(document);
  if (!v) return false;
  value = CellValue::json(std::move(*v));
  return true;
}

}  // namespace lumvex
