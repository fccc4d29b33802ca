/*
 * Rewrites a JSON document into out without insignificant whitespace, passing each token from a
 * JsonReader straight to the output. compact_value descends recursively: it copies literals and
 * number text as written, re-escapes strings through append_json_string, and watches every object
 * for a name given twice. append_compact_json keeps that output unless a repeated name was seen.
 * In that case it rebuilds the output from a parsed value tree, so duplicates collapse the way the
 * tree collapses them. On any failure, out is cut back to its length on entry.
 */
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/result_rows.hpp"

namespace lumvex {

bool JsonReader::compact_value(std::string& out, bool& repeated_name) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out.append("null");
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out.append("true");
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out.append("false");
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      std::size_t s = 0;
      bool is_int = false;
      bool neg = false;
      if (!scan_number(s, is_int, neg)) return false;
      const std::string_view text = in_.substr(s, pos_ - s);
      out.append(text);  // as written, as the value reader keeps it
      return true;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string_body(s)) return false;
      // The string is decoded and then re-escaped, so escapes in the output follow
      // append_json_string rather than the input.
      append_json_string(out, s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out.push_back('[');
      bool first = true;
      bool any = false;
      for (;;) {
        const Next nx = next_element(first);
        if (nx == Next::Error) return false;
        if (nx == Next::End) break;
        if (any) out.push_back(',');
        any = true;
        if (!compact_value(out, repeated_name)) return false;
      }
      leave();
      if (!end_array()) return false;
      out.push_back(']');
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out.push_back('{');
      bool first = true;
      // The written names of this object, as offsets into out (which may move).
      std::vector<std::pair<std::size_t, std::size_t>> names;
      std::unordered_set<std::string> many;
      bool any = false;
      for (;;) {
        std::string_view key;
        const Next nx = next_key(first, key);
        if (nx == Next::Error) return false;
        if (nx == Next::End) break;
        if (any) out.push_back(',');
        any = true;
        // Names are compared in written form, which is produced from the decoded key, so two
        // spellings of one name still match. The key is written before object_colon runs, while
        // its view, possibly into the reader's scratch buffer, is still intact.
        const std::size_t at = out.size();
        append_json_string(out, key);
        const std::string_view written(out.data() + at, out.size() - at);
        if (!repeated_name) {
          // The first 16 names are checked by scanning. The 17th seeds the set from names once,
          // which keeps large objects linear. Checking stops after the first repeat found
          // anywhere.
          if (names.size() < 16 && many.empty()) {
            for (const auto& [o, n] : names)
              if (std::string_view(out.data() + o, n) == written) repeated_name = true;
            names.emplace_back(at, written.size());
          } else {
            if (many.empty())
              for (const auto& [o, n] : names) many.emplace(out.data() + o, n);
            if (!many.emplace(written).second) repeated_name = true;
          }
        }
        if (!object_colon()) return false;
        out.push_back(':');
        if (!compact_value(out, repeated_name)) return false;
      }
      leave();
      if (!end_object()) return false;
      out.push_back('}');
      return true;
    }
    default:
      return fail_peek(json_msg::kExpectedValue);
  }
}

bool append_compact_json(std::string& out, std::string_view document) {
  const std::size_t start = out.size();
  bool repeated = false;
  {
    JsonReader r(document);
    if (r.compact_value(out, repeated) && r.finish()) {
      if (!repeated) return true;
    } else {
      out.resize(start);
      return false;
    }
  }
  // Rare: a repeated name keeps its last value in its first place, as the value tree does.
  out.resize(start);
  auto v = parse_json(document);
  if (!v) return false;
  JsonWriter w(out);
  w.value(*v);
  return true;
}

}  // namespace lumvex
