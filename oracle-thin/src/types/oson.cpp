/*
 * Decodes binary JSON images into JsonValue trees and encodes JsonValue trees back into such
 * images. An image opens with a four-byte header and 16-bit flags. Unless the flags mark a lone
 * scalar, a dictionary of member names comes next, then a tree of nodes. In the tree, containers
 * hold tables of child offsets and objects also hold member ids indexing the dictionary. Decoder
 * reads header and dictionary in order, then walks the tree by jumping to offsets with one shared
 * cursor. Encoder collects and orders member names before writing the tree, so that ids are fixed
 * when objects are written.
 */
#include "lumvex/oracle_thin/types/oson.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

namespace lumvex::oracle_thin {
namespace {

// Images nest far less than this; deeper ones are refused before the stack is at risk.
constexpr int kMaxDepth = 1000;

ThinError bad(std::string m) { return ThinError::protocol_violation(std::move(m)); }
ThinError eod() { return bad("Unexpected end of OSON data"); }

// Returns early with the error of any failing ThinResult expression.
#define TRY(expr)                                                  \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)
// Declares var as the success value of expr, returning early on failure; it also leaves var_r in
// scope.
#define TRY_SET(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

class Decoder {
 public:
  // visited_ keeps one flag per byte so that each container position is entered at most once.
  explicit Decoder(ByteView b) : b_(b), visited_(b.size(), false) {}

  ThinResult<JsonValue> run() {
    if (b_.size() < 4) return std::unexpected(bad("OSON data too short"));
    if (b_[0] != 0xFF || b_[1] != 0x4A || b_[2] != 0x5A) return std::unexpected(bad("Invalid OSON magic bytes"));
    version_ = b_[3];
    if (version_ != 1 && version_ != 3) return std::unexpected(bad(fmt::format("Unsupported OSON version: {}", version_)));
    p_ = 4;
    TRY_SET(flags, u16());
    flags_ = flags;
    relative_ = flags & 0x0001;
    // Flag 0x0010 marks an image with no dictionary. The tree follows the header, the flags and a
    // 2-byte tree size, or a 4-byte one with 0x1000, so it starts at 8 or 10.
    if (flags & 0x0010) {
      tree_ = (flags & 0x1000) ? 10 : 8;
      return node(tree_, 0);
    }
    std::uint32_t short_count = 0;
    // The width of the name count also sets the width of each member id inside objects: 4, 2 or 1
    // byte.
    if (flags & 0x0008) {
      id_width_ = 4;
      TRY_SET(n, u32());
      short_count = n;
    } else if (flags & 0x0400) {
      id_width_ = 2;
      TRY_SET(n, u16());
      short_count = n;
    } else {
      TRY_SET(n, u8());
      short_count = n;
    }
    const bool wide_short = flags & 0x0800;
    std::uint32_t short_size = 0;
    if (wide_short) {
      TRY_SET(n, u32());
      short_size = n;
    } else {
      TRY_SET(n, u16());
      short_size = n;
    }
    std::uint32_t long_count = 0, long_size = 0;
    bool long_offsets_2 = false;
    // Version 3 adds a second flags word and a count and byte size for long names.
    if (version_ == 3) {
      TRY_SET(f2, u16());
      long_offsets_2 = f2 & 0x0100;
      TRY_SET(lc, u32());
      TRY_SET(ls, u32());
      long_count = lc;
      long_size = ls;
    }
    // Skips the tree size, 4 bytes with 0x1000 and 2 otherwise, then two more header bytes.
    if (flags & 0x1000) TRY(skip(4));
    else TRY(skip(2));
    TRY(skip(2));
    // Short names are appended first, so ids 1 to short_count name them and long names follow; an
    // id is a 1-based position in dict_.
    if (short_count) TRY(names(short_count, short_size, 1, wide_short ? 4 : 2, 1));
    if (long_count) TRY(names(long_count, long_size, 2, long_offsets_2 ? 2 : 4, 2));
    // The tree starts right after the dictionary; child offsets are measured from here.
    tree_ = p_;
    return node(tree_, 0);
  }

 private:
  ThinResult<std::uint8_t> u8() {
    if (p_ >= b_.size()) return std::unexpected(eod());
    return b_[p_++];
  }
  ThinResult<std::uint32_t> uint(unsigned width) {
    // Taking the min keeps the remaining-byte count from underflowing when a jump has left p_ past
    // the end.
    if (b_.size() - std::min(p_, b_.size()) < width) return std::unexpected(eod());
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = v << 8 | b_[p_++];
    return v;
  }
  ThinResult<std::uint16_t> u16() {
    TRY_SET(v, uint(2));
    return std::uint16_t(v);
  }
  ThinResult<std::uint32_t> u32() { return uint(4); }
  ThinResult<void> skip(std::size_t n) {
    if (b_.size() - std::min(p_, b_.size()) < n) return std::unexpected(eod());
    p_ += n;
    return {};
  }
  ThinResult<ByteView> take(std::size_t n) {
    if (b_.size() - std::min(p_, b_.size()) < n) return std::unexpected(eod());
    ByteView v = b_.subspan(p_, n);
    p_ += n;
    return v;
  }

  ThinResult<void> names(std::uint32_t count, std::uint32_t seg_size, unsigned hash_width, unsigned off_width,
                         unsigned len_width) {
    // Dividing the remaining bytes instead of multiplying count by width avoids overflow; the
    // hashes themselves are skipped unread.
    if ((b_.size() - p_) / hash_width < count) return std::unexpected(eod());
    TRY(skip(std::size_t(count) * hash_width));
    std::vector<std::uint32_t> offsets;
    // The cap stops a large claimed count from allocating much before the offsets are actually
    // read.
    offsets.reserve(std::min<std::uint32_t>(count, 65536));
    for (std::uint32_t i = 0; i < count; ++i) {
      TRY_SET(o, uint(off_width));
      offsets.push_back(o);
    }
    TRY_SET(seg, take(seg_size));
    for (auto o : offsets) {
      // Each name is a 1- or 2-byte big-endian length at its offset, then that many bytes; both
      // parts must lie inside the segment.
      if (o + std::size_t(len_width) > seg.size()) return std::unexpected(eod());
      std::size_t len = seg[o];
      if (len_width == 2) len = len << 8 | seg[o + 1];
      if (o + len_width + len > seg.size()) return std::unexpected(eod());
      dict_.push_back(utf8_lossy(seg.subspan(o + len_width, len)));
    }
    return {};
  }

  std::size_t child_at(std::size_t container, std::uint32_t offset) const {
    // Absolute offsets count from the tree start; with flag 0x0001 they count from the container's
    // own position, in 32-bit arithmetic.
    if (!relative_) return tree_ + offset;
    return tree_ + std::uint32_t(std::uint32_t(container - tree_) + offset);
  }

  static std::string date_text(ByteView d) {
    // Same year and plus-one time-field layout as a DATE image, without range checks.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", 100 * int(d[0]) + int(d[1]) - 10100, d[2], d[3],
                       int(d[4]) - 1, int(d[5]) - 1, int(d[6]) - 1);
  }

  static JsonValue number(ByteView image) {
    auto n = decode_number(image);
    // Images decode_number rejects become null.
    if (!n) return JsonValue::null();
    // The exact decimal text: no detour through binary floating point.
    if (n->value.empty()) return JsonValue::string("");
    return JsonValue::number_text(n->value);
  }

  static JsonValue floating(double d) {
    // JSON text has no NaN or infinity, so these become null.
    if (!std::isfinite(d)) return JsonValue::null();
    return JsonValue::number_text(fmt::format("{}", d));
  }

  ThinResult<JsonValue> string_of(std::size_t n) {
    TRY_SET(s, take(n));
    return JsonValue::string(utf8_lossy(s));
  }

  ThinResult<JsonValue> node(std::size_t at, int depth) {
    JsonValue out;
    if (!walk(at, depth, out)) return std::unexpected(std::move(*error_));
    return out;
  }

  // The recursive pair reports failures through error_: small frames for deep images.
  bool failed(ThinError e) {
    error_ = std::move(e);
    return false;
  }
  bool fixed(unsigned width, std::uint32_t& v) {
    if (b_.size() - std::min(p_, b_.size()) < width) return failed(eod());
    v = 0;
    for (unsigned i = 0; i < width; ++i) v = v << 8 | b_[p_++];
    return true;
  }
  bool count_of(std::uint8_t t, std::uint32_t& v) {
    // Type bits 0x18 pick a 1-, 2- or 4-byte count. When both bits are set there is no inline
    // count here and the count is 0; objects handle that case in container first.
    switch (t & 0x18) {
      case 0x00: return fixed(1, v);
      case 0x08: return fixed(2, v);
      case 0x10: return fixed(4, v);
      default: v = 0; return true;
    }
  }

  // walk always moves p_ to the node it reads, so callers must save their own read positions
  // before recursing.
  bool walk(std::size_t at, int depth, JsonValue& out) {
    if (depth > kMaxDepth) return failed(bad("OSON image nested too deeply"));
    p_ = at;
    std::uint32_t t = 0;
    if (!fixed(1, t)) return false;
    if (t & 0x80) {
      // A container reached a second time, by a cycle or from two parents, is refused; each
      // container is decoded at most once.
      if (visited_[at]) return failed(bad("OSON image refers back to one of its own nodes"));
      visited_[at] = true;
      return container(at, std::uint8_t(t), depth, out);
    }
    auto v = scalar(std::uint8_t(t));
    if (!v) return failed(std::move(v.error()));
    out = std::move(*v);
    return true;
  }

  // Apart from the recursive path, so that deep images keep small stack frames.
  [[gnu::noinline]] ThinResult<JsonValue> scalar(std::uint8_t t) {
    if (t == 0x00) return JsonValue::string("");
    // Types 0x01 to 0x1F are strings whose length is the type byte itself.
    if (t <= 0x1F) return string_of(t);
    // Number images whose length is the low four bits plus one; in the next range it is the low
    // four bits as is.
    if ((t >= 0x20 && t <= 0x2F) || (t >= 0x60 && t <= 0x6F)) {
      TRY_SET(img, take((t & 0x0F) + 1u));
      return number(img);
    }
    if (t >= 0x40 && t <= 0x5F) {
      TRY_SET(img, take(t & 0x0F));
      return number(img);
    }
    switch (t) {
      case 0x30: return JsonValue::null();
      case 0x31: return JsonValue::boolean(true);
      case 0x32: return JsonValue::boolean(false);
      // 0x33, 0x37 and 0x38 are strings with 1-, 2- and 4-byte big-endian lengths.
      case 0x33: {
        TRY_SET(n, u8());
        return string_of(n);
      }
      case 0x34: {
        TRY_SET(n, u8());
        TRY_SET(img, take(n));
        return number(img);
      }
      case 0x36: {
        TRY_SET(img, take(8));
        return floating(decode_binary_double(img));
      }
      case 0x37: {
        TRY_SET(n, u16());
        return string_of(n);
      }
      case 0x38: {
        TRY_SET(n, u32());
        return string_of(n);
      }
      // Date text plus microseconds from the big-endian nanoseconds: 1500000 ns gives .001500.
      case 0x39: {
        TRY_SET(d, take(11));
        const std::uint32_t ns = std::uint32_t(d[7]) << 24 | std::uint32_t(d[8]) << 16 | std::uint32_t(d[9]) << 8 | d[10];
        return JsonValue::string(fmt::format("{}.{:06}", date_text(d), ns / 1000));
      }
      case 0x7C: {
        // Read like 0x39; the last two bytes are not used in the text.
        TRY_SET(d, take(13));
        const std::uint32_t ns = std::uint32_t(d[7]) << 24 | std::uint32_t(d[8]) << 16 | std::uint32_t(d[9]) << 8 | d[10];
        return JsonValue::string(fmt::format("{}.{:06}", date_text(d), ns / 1000));
      }
      // Raw bytes with a 2- or 4-byte length, returned as base64 text; 0x7E uses a 1-byte length.
      case 0x3A:
      case 0x3B: {
        std::uint32_t n = 0;
        if (t == 0x3A) {
          TRY_SET(x, u16());
          n = x;
        } else {
          TRY_SET(x, u32());
          n = x;
        }
        TRY_SET(d, take(n));
        return JsonValue::string(base64_encode(d.data(), d.size()));
      }
      case 0x7E: {
        TRY_SET(n, u8());
        TRY_SET(d, take(n));
        return JsonValue::string(base64_encode(d.data(), d.size()));
      }
      case 0x3C:
      case 0x7D: {
        TRY_SET(d, take(7));
        return JsonValue::string(date_text(d));
      }
      case 0x3D:
      case 0x3E: return std::unexpected(bad("Interval types not supported in JSON"));
      case 0x7B: {
        TRY_SET(kind, u8());
        // Only extended kind 1 is read: its content, of 4-byte length, is skipped and the node
        // decodes as an empty array.
        if (kind != 1) return std::unexpected(bad(fmt::format("Unsupported extended OSON type: 0x{:02x}", kind)));
        TRY_SET(n, u32());
        TRY(skip(n));
        return JsonValue::array();
      }
      case 0x7F: {
        TRY_SET(img, take(4));
        return floating(double(decode_binary_float(img)));
      }
      default: return std::unexpected(bad(fmt::format("Unsupported OSON node type: 0x{:02x}", t)));
    }
  }

  [[gnu::noinline]] bool container(std::size_t at, std::uint8_t t, int depth, JsonValue& out) {
    // Container bits: 0x40 array, 0x20 four-byte offsets instead of two, 0x18 count width. An
    // object then lists its member ids, then its child offsets.
    const bool array = t & 0x40;
    const unsigned off_width = (t & 0x20) ? 4 : 2;
    std::uint32_t count = 0;
    std::size_t ids_at = 0;
    // With both count bits set, an object holds an offset to another node at tree_ + shared and
    // reuses that node's count and id list; p_ then returns to this node's offsets.
    if (!array && (t & 0x18) == 0x18) {
      std::uint32_t shared = 0, st = 0;
      if (!fixed(off_width, shared)) return false;
      const std::size_t offsets_at = p_;
      p_ = tree_ + shared;
      if (!fixed(1, st) || !count_of(std::uint8_t(st), count)) return false;
      ids_at = p_;
      p_ = offsets_at;
    } else {
      if (!count_of(t, count)) return false;
      if (!array) {
        ids_at = p_;
        // Division rather than multiplication checks that the id list fits without overflow.
        if ((b_.size() - p_) / id_width_ < count) return failed(eod());
        p_ += std::size_t(count) * id_width_;
      }
    }
    std::size_t offsets_at = p_;
    if ((b_.size() - std::min(p_, b_.size())) / off_width < count) return failed(eod());
    if (array) out.set_array({});
    else out.set_object({});
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t off = 0, id = 0;
      // Restores the saved table positions each step, because the child walk below moves p_.
      p_ = offsets_at;
      if (!fixed(off_width, off)) return false;
      offsets_at = p_;
      if (!array) {
        p_ = ids_at;
        if (!fixed(id_width_, id)) return false;
        ids_at = p_;
      }
      const std::size_t child = child_at(at, off);
      if (child >= b_.size()) return failed(eod());
      JsonValue v;
      if (!walk(child, depth + 1, v)) return false;
      // Object members take the name dict_[id - 1]; id 0 or past the dictionary yields field_<id>.
      if (array) out.as_array().push_back(std::move(v));
      else out.set(id == 0 || id > dict_.size() ? fmt::format("field_{}", id) : dict_[id - 1], std::move(v));
    }
    return true;
  }

  ByteView b_;
  std::vector<bool> visited_;
  std::size_t p_ = 0;
  std::uint8_t version_ = 1;
  std::uint16_t flags_ = 0;
  bool relative_ = false;
  // Bytes per member id; 1 unless the header's count flags widen it.
  unsigned id_width_ = 1;
  std::size_t tree_ = 0;
  std::vector<std::string> dict_;
  // Set by failed and moved out by node once walk returns false.
  std::optional<ThinError> error_;
};

// One-byte hash written beside each name; the encoder also orders names by it.
std::uint8_t name_hash(std::string_view s) {
  std::uint8_t h = 0xC5;
  for (unsigned char c : s) h = std::uint8_t((h ^ c) * 0x93u);
  return h;
}

void put16(Bytes& o, std::uint32_t v) {
  o.push_back(std::uint8_t(v >> 8));
  o.push_back(std::uint8_t(v));
}
void put32(Bytes& o, std::uint32_t v) {
  put16(o, v >> 16);
  put16(o, v & 0xFFFF);
}
void set32(Bytes& o, std::size_t at, std::uint32_t v) {
  o[at] = std::uint8_t(v >> 24);
  o[at + 1] = std::uint8_t(v >> 16);
  o[at + 2] = std::uint8_t(v >> 8);
  o[at + 3] = std::uint8_t(v);
}

class Encoder {
 public:
  ThinResult<Bytes> run(const JsonValue& v) {
    TRY(collect(v, 0));
    // The image's name count, lengths and ids are single bytes.
    if (names_.size() > 255)
      return std::unexpected(ThinError::feature_not_supported("JSON binds with more than 255 distinct member names"));
    // Orders names by hash, then length; stable_sort keeps first-seen order on full ties, and ids
    // 1 to n follow this order.
    std::stable_sort(names_.begin(), names_.end(), [](const std::string& a, const std::string& b) {
      const auto ha = name_hash(a), hb = name_hash(b);
      return ha != hb ? ha < hb : a.size() < b.size();
    });
    for (std::size_t i = 0; i < names_.size(); ++i) ids_[names_[i]] = std::uint8_t(i + 1);
    Bytes tree;
    TRY(node(tree, v));
    // Writes version 1 with absolute offsets and 1-byte ids, all of which run reads back.
    Bytes out = {0xFF, 0x4A, 0x5A, 0x01};
    const bool container = v.is_array() || v.is_object();
    // A tree of 65,536 bytes or more needs a 4-byte size field, marked by 0x1000.
    const bool wide_tree = tree.size() >= 65536;
    if (!container) {
      // A lone scalar sets 0x0010 and has no dictionary, so run finds the tree at 8 or 10.
      put16(out, 0x0012 | (wide_tree ? 0x1000 : 0));
      if (wide_tree) put32(out, std::uint32_t(tree.size()));
      else put16(out, std::uint32_t(tree.size()));
      out.insert(out.end(), tree.begin(), tree.end());
      return out;
    }
    Bytes segment;
    std::vector<std::uint32_t> offsets;
    for (const auto& n : names_) {
      offsets.push_back(std::uint32_t(segment.size()));
      segment.push_back(std::uint8_t(n.size()));
      segment.insert(segment.end(), n.begin(), n.end());
    }
    // 255 names of at most 255 bytes stay below 65,536.
    put16(out, 0x2102 | (wide_tree ? 0x1000 : 0));
    // Then the 2-byte segment size, tree size, two zero bytes, one hash per name, 2-byte offsets,
    // segment and tree; flags 0x2102 select exactly these widths in run.
    out.push_back(std::uint8_t(names_.size()));
    put16(out, std::uint32_t(segment.size()));
    if (wide_tree) put32(out, std::uint32_t(tree.size()));
    else put16(out, std::uint32_t(tree.size()));
    put16(out, 0);
    for (const auto& n : names_) out.push_back(name_hash(n));
    for (auto o : offsets) put16(out, o);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), tree.begin(), tree.end());
    return out;
  }

 private:
  ThinResult<void> collect(const JsonValue& v, int depth) {
    // Depth is bounded here for both passes, since node runs only after collect succeeds.
    if (depth > kMaxDepth) return std::unexpected(ThinError::data_conversion("JSON value nested too deeply"));
    if (v.is_array())
      for (const auto& e : v.as_array()) TRY(collect(e, depth + 1));
    if (v.is_object())
      for (const auto& m : v.as_object()) {
        if (m.name.size() > 255)
          return std::unexpected(ThinError::feature_not_supported("JSON binds with member names over 255 bytes"));
        // seen_ only marks presence; names_ keeps first-seen order.
        if (seen_.emplace(m.name, 0).second) names_.push_back(m.name);
        TRY(collect(m.value, depth + 1));
      }
    return {};
  }

  ThinResult<void> node(Bytes& t, const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null: t.push_back(0x30); return {};
      case JsonValue::Kind::Bool: t.push_back(v.as_bool() ? 0x31 : 0x32); return {};
      // Numbers are encoded from their text by encode_number and stored in a 0x34 node with a
      // 1-byte length.
      case JsonValue::Kind::Number: {
        auto img = encode_number(v.number());
        if (!img) return std::unexpected(img.error());
        t.push_back(0x34);
        t.push_back(std::uint8_t(img->size()));
        t.insert(t.end(), img->begin(), img->end());
        return {};
      }
      case JsonValue::Kind::String: {
        const auto& s = v.as_string();
        if (s.size() <= 255) {
          t.push_back(0x33);
          t.push_back(std::uint8_t(s.size()));
        } else if (s.size() <= 65535) {
          t.push_back(0x37);
          put16(t, std::uint32_t(s.size()));
        } else {
          t.push_back(0x38);
          put32(t, std::uint32_t(s.size()));
        }
        t.insert(t.end(), s.begin(), s.end());
        return {};
      }
      case JsonValue::Kind::Array: {
        const auto& a = v.as_array();
        // Arrays use 0xE0, that is container, array and 4-byte offsets. Zeroed slots are reserved
        // first, and each is filled with the tree position where its child then starts.
        count(t, 0xE0, a.size());
        const std::size_t slots = t.size();
        t.resize(t.size() + 4 * a.size(), 0);
        for (std::size_t i = 0; i < a.size(); ++i) {
          set32(t, slots + 4 * i, std::uint32_t(t.size()));
          TRY(node(t, a[i]));
        }
        return {};
      }
      case JsonValue::Kind::Object: {
        const auto& o = v.as_object();
        count(t, 0xA4, o.size());
        // Ids are written one byte each, matching the decoder's default id width; collect has
        // already given every name an id.
        for (const auto& m : o) t.push_back(ids_[m.name]);
        const std::size_t slots = t.size();
        t.resize(t.size() + 4 * o.size(), 0);
        for (std::size_t i = 0; i < o.size(); ++i) {
          set32(t, slots + 4 * i, std::uint32_t(t.size()));
          TRY(node(t, o[i].value));
        }
        return {};
      }
    }
    return {};
  }

  // No width bits below 256, 0x08 for a 2-byte count, 0x10 for a 4-byte one, as count_of reads
  // them.
  static void count(Bytes& t, std::uint8_t base, std::size_t n) {
    if (n < 256) {
      t.push_back(base);
      t.push_back(std::uint8_t(n));
    } else if (n < 65536) {
      t.push_back(base | 0x08);
      put16(t, std::uint32_t(n));
    } else {
      t.push_back(base | 0x10);
      put32(t, std::uint32_t(n));
    }
  }

  std::vector<std::string> names_;
  std::unordered_map<std::string, int> seen_;
  std::unordered_map<std::string, std::uint8_t> ids_;
};

}  // namespace

// A fresh decoder per call, so no cursor, dictionary or visited flags carry between images.
ThinResult<JsonValue> decode_oson(ByteView image) { return Decoder(image).run(); }

ThinResult<Bytes> encode_oson(const JsonValue& value) { return Encoder().run(value); }

}  // namespace lumvex::oracle_thin
