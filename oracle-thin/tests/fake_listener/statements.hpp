#pragma once
// The fake server's statement half: encoders of the answer messages and a decoder of the
// client's execute requests, on the fake's own byte helpers (wire.hpp), never the client's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_listener/wire.hpp"

namespace fake_oracle {

inline constexpr std::size_t kDefaultChunk = 100;

// Counted bytes as the server writes a value: length byte, or the chunked form past 252.
inline Out& counted(Out& o, const Bytes& v, std::size_t chunk = kDefaultChunk) {
  if (v.size() <= 252) return o.u8(unsigned(v.size())).raw(v);
  o.u8(0xFE);
  for (std::size_t off = 0; off < v.size(); off += chunk) {
    const std::size_t n = std::min<std::size_t>(chunk, v.size() - off);
    o.ub(n);
    o.b.insert(o.b.end(), v.begin() + std::ptrdiff_t(off), v.begin() + std::ptrdiff_t(off + n));
  }
  return o.u8(0);
}
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct FakeColumn {
  unsigned type = 1;
  std::string name;
  unsigned precision = 0, scale = 0;
  std::uint32_t buffer_size = 0, max_size = 0;
  unsigned csfrm = 0;
  std::string type_owner, type_name;  // an object column's type
};

// One cell on the wire: null, or the value's image.
struct FakeCell {
  std::optional<Bytes> image;
  static FakeCell null() { return {}; }
  static FakeCell of(Bytes b) { return {std::move(b)}; }
  static FakeCell text(std::string_view s) { return {bytes_of(s)}; }
};

// One column of a describe information, at its 1-based position.
inline void describe_column(Out& o, const FakeColumn& c, unsigned position, unsigned v) {
  o.u8(c.type).u8(0).u8(c.precision).u8(c.scale).ub(c.buffer_size);
  o.ub(0).ub(0);  // array elements, continuation flags
  o.u8(0);        // no object id
  o.ub(0).ub(c.csfrm ? 873 : 0).u8(c.csfrm).ub(c.max_size);
  if (v >= 8) o.ub(0);
  o.u8(1).u8(0);  // nullable, old name length
  o.text(c.name).text(c.type_owner).text(c.type_name);
  o.ub(position).ub(0);
  if (v >= 17) o.ub(0).ub(0);  // domain schema and name
  if (v >= 20) o.ub(0);        // no annotations
  if (v >= 24) o.ub(0).u8(0).u8(0);
}

// Message 16: a framing byte string, then the description.
inline void describe(Out& o, const std::vector<FakeColumn>& cols, unsigned v, const Bytes& framing = {}) {
  o.u8(16);
  counted(o, framing);
  o.ub(4000).ub(cols.size());
  if (cols.empty()) return;
  o.u8(0);
  unsigned position = 0;
  for (const auto& c : cols) describe_column(o, c, ++position, v);
  o.ub(0).ub(0).ub(0).ub(0).ub(0).ub(0);  // trailer
}

inline void row_header(Out& o) { o.u8(6).u8(0).ub(1).ub(0).ub(1).ub(0).ub(0).ub(0); }

inline void bit_vector(Out& o, std::size_t columns, const std::vector<bool>& sent) {
  o.u8(21).ub(columns);
  std::vector<std::uint8_t> bits((columns + 7) / 8, 0);
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (sent[i]) bits[i / 8] |= std::uint8_t(1u << (i % 8));
  for (auto b : bits) o.u8(b);
}

// Message 7 with the sent cells; LONG and LONG RAW columns carry their two trailing numbers.
inline void row_data(Out& o, const std::vector<FakeColumn>& cols, const std::vector<FakeCell>& cells,
                     const std::vector<bool>& sent = {}, std::size_t chunk = kDefaultChunk) {
  o.u8(7);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!sent.empty() && !sent[i]) continue;
    const auto& c = cells[i];
    if (cols[i].type == 109) {
      // An object value: no type id, version or flags, then its image.
      o.ub(0).ub(0).ub(0).ub(0);
      if (!c.image) {
        o.ub(0).ub(0);
        continue;
      }
      o.ub(c.image->size()).ub(0);
      counted(o, *c.image, chunk);
      continue;
    }
    if (c.image) counted(o, *c.image, chunk);
    else o.u8(0xFF);
    if (cols[i].type == 8 || cols[i].type == 24) o.ub(0).ub(0);
  }
}

// Message 4: the completion (0 or 1403) or a failure with its text.
inline void error_info(Out& o, std::uint32_t code, std::uint16_t cursor_id, std::uint64_t row_count,
                       std::string_view text = {}) {
  o.u8(4).ub(0);
  for (int i = 0; i < 5; ++i) o.ub(0);
  o.ub(cursor_id).ub(0);
  for (int i = 0; i < 6; ++i) o.u8(0);
  o.ub(0).ub(0).u8(0).ub(0).ub(0).ub(0).u8(0).u8(0).ub(0).ub(0);
  o.ub(0).ub(0).ub(0).ub(0);
  o.ub(code).ub(row_count).ub(0).ub(0);
  if (code) counted(o, bytes_of(text.empty() && code == 1403 ? std::string_view("ORA-01403: no data found\n") : text));
}

inline void status(Out& o) { o.u8(9).ub(0).ub(3); }
inline void warning(Out& o, unsigned number, std::string_view text) {
  o.u8(15).ub(number).ub(text.size()).ub(0);
  if (number && !text.empty()) counted(o, bytes_of(text));
}
inline void return_parameters(Out& o) {
  o.u8(8).ub(2).ub(7).ub(300).ub(3).raw("abc").ub(1);
  counted(o, bytes_of("key"));
  counted(o, bytes_of("value"));
  o.ub(0).ub(2).raw("xy");
}
inline void end_of_response(Out& o) { o.u8(29); }

// Message 23 for each opcode the server uses, with small made-up contents.
inline void piggyback(Out& o, unsigned op) {
  o.u8(23).u8(op);
  switch (op) {
    case 1: case 3: break;
    case 2: o.ub(5); counted(o, bytes_of("ltxid")); break;
    case 4:
      o.ub(1).u8(0).ub(1).u8(0);
      o.ub(3); counted(o, bytes_of("key"));
      o.ub(1); counted(o, bytes_of("v"));
      o.ub(0).ub(0).ub(0).ub(0);
      break;
    case 5:
      o.ub(1).u8(0).ub(2).u8(0);
      for (int i = 0; i < 2; ++i) {
        o.ub(4); counted(o, bytes_of("name"));
        o.ub(0);
        o.ub(1);
      }
      o.ub(0);
      break;
    case 7: counted(o, bytes_of("session signature")); break;
    case 8: o.ub(1).u8(0).ub(2).ub(3).u8(0).ub(4); counted(o, bytes_of("abcd")); break;
    case 9: o.ub(7).u8(0); break;
    case 10: o.ub(1).u8(0).ub(1).ub(2).ub(3); break;
    default: break;
  }
}

// ---- requests ----

struct SeenExecute {
  unsigned function = 0;
  unsigned sequence = 0;
  unsigned close_sequence = 0;               // of the close-cursor call ahead of it, 0: none
  std::vector<std::uint64_t> closed_before;  // the cursors that call closed
  std::uint64_t options = 0;
  std::uint64_t cursor_id = 0;
  std::string sql;
  std::uint64_t prefetch = 0;
  std::uint64_t bind_count = 0;
  std::uint64_t define_count = 0;
  std::vector<std::uint64_t> ints;  // the 13 integers
  struct Describe {
    unsigned type = 0;
    std::uint64_t buffer_size = 0;
    std::uint64_t cont_flags = 0;
    unsigned csfrm = 0;
    std::uint64_t last = 0;
  };
  std::vector<Describe> binds, defines;
  std::vector<std::optional<std::string>> values;  // bind values of the first row, as raw bytes
  // The call runs the statement: a re-execute, or an execute with its execute option; a
  // define request only fetches from the open cursor.
  bool runs() const { return function == 78 || function == 4 || (function == 94 && (options & 0x20) != 0); }
};

// The values of one bind row after its 7, as raw bytes (none for NULL).
inline std::vector<std::optional<std::string>> read_bind_row(In& in, std::uint64_t count) {
  std::vector<std::optional<std::string>> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned first = in.b.at(in.p);
    if (first == 0 || first == 0xFF) {
      in.u8();
      out.push_back(std::nullopt);
    } else {
      out.push_back(in.counted());
    }
  }
  return out;
}

// One execute-family message (3/94, 3/78, 3/4) starting at the message type byte.
inline SeenExecute read_execute(In& in, unsigned v) {
  SeenExecute e;
  if (in.u8() != 3) throw std::runtime_error("fake: not a function message");
  e.function = in.u8();
  e.sequence = in.u8();
  if (v >= 18) in.ub();
  if (e.function == 78 || e.function == 4) {
    e.cursor_id = in.ub();
    e.prefetch = in.ub();
    in.ub();
    in.ub();
    return e;
  }
  if (e.function != 94) throw std::runtime_error("fake: function " + std::to_string(e.function));
  e.options = in.ub();
  e.cursor_id = in.ub();
  const bool has_sql = in.u8() == 1;
  const auto sql_len = in.ub();
  in.u8();
  in.ub();
  in.u8();
  in.u8();
  in.ub();
  e.prefetch = in.ub();
  in.ub();
  in.u8();
  e.bind_count = in.ub();
  for (int i = 0; i < 5; ++i) in.u8();
  in.u8();
  e.define_count = in.ub();
  in.ub();
  in.u8();
  in.u8();
  in.u8();
  in.ub();
  in.u8();
  in.ub();
  in.ub();
  in.u8();
  in.ub();
  in.u8();
  if (v >= 8) {
    in.u8();
    in.ub();
    in.u8();
    in.ub();
    in.u8();
  }
  if (v >= 9) {
    in.u8();
    in.ub();
  }
  if (has_sql) {
    e.sql = in.counted();
    if (e.sql.size() != sql_len) throw std::runtime_error("fake: SQL length");
  }
  for (int i = 0; i < 13; ++i) e.ints.push_back(in.ub());
  auto read_describe = [&](bool bind) {
    SeenExecute::Describe d;
    d.type = in.u8();
    in.u8();
    in.u8();
    in.u8();
    d.buffer_size = in.ub();
    in.ub();
    d.cont_flags = in.ub();
    if (bind && d.type == 109) {
      const auto n = in.ub();
      if (n) in.counted();
      in.ub();
    } else {
      in.ub();
      in.ub();
    }
    in.ub();
    d.csfrm = in.u8();
    d.last = in.ub();
    if (v >= 8) in.ub();
    return d;
  };
  if (e.options & 0x10) {
    for (std::uint64_t i = 0; i < e.define_count; ++i) e.defines.push_back(read_describe(false));
  } else if (e.bind_count && in.p < in.b.size()) {
    for (std::uint64_t i = 0; i < e.bind_count; ++i) e.binds.push_back(read_describe(true));
    if (in.u8() != 7) throw std::runtime_error("fake: bind row marker");
    e.values = read_bind_row(in, e.bind_count);
  }
  return e;
}

}  // namespace fake_oracle
