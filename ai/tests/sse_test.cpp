/*
 * Tests the SSE line splitter and the data-field picker, chiefly that the lines produced do not
 * depend on how the body is cut into reads.
 */
#include <gtest/gtest.h>

#include "sse.hpp"

namespace lumvex::ai {
namespace {

// Feeds each chunk and drains every finished line before the next feed; the 1 MiB cap is far above
// these bodies, so overflow never triggers here.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
  SseLines lines(1 << 20);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    lines.feed(c);
    while (auto l = lines.next()) out.emplace_back(*l);
  }
  return out;
}

// The expected lines show that CRLF and LF both end a line, the blank line is kept, leading and
// trailing spaces are trimmed and the unterminated tail is never returned.
TEST(SseLines, give_the_same_lines_at_every_split) {
  const std::string body = "data: {\"c\":\"H\xC3\xA9l\xE2\x82\xAC\"}\r\n:c\ndata:x\n\n  data: [DONE] \nlast";
  const std::vector<std::string> want = {"data: {\"c\":\"H\xC3\xA9l\xE2\x82\xAC\"}", ":c", "data:x", "", "data: [DONE]"};
  EXPECT_EQ(lines_of({body}), want);
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(lines_of({body.substr(0, cut), body.substr(cut)}), want);
  }
  // One byte per read as well.
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(lines_of(bytes), want);
}

TEST(SseLines, replace_bad_bytes_and_cap_unfinished_lines) {
  EXPECT_EQ(lines_of({"a\xFF" "b\n"}), std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
  // Ten bytes with no newline exceed the cap of eight, so no line comes out and overflow is
  // reported instead.
  SseLines lines(8);
  lines.feed("0123456789");
  EXPECT_FALSE(lines.next());
  EXPECT_TRUE(lines.overflow());
}

// Only the exact prefix with one space counts; comment lines, other fields and lines without the
// space give no payload.
TEST(SseLines, pick_data_payloads) {
  EXPECT_EQ(sse_data("data: {}"), std::optional<std::string_view>("{}"));
  EXPECT_EQ(sse_data("data:{}"), std::nullopt);
  EXPECT_EQ(sse_data("event: x"), std::nullopt);
  EXPECT_EQ(sse_data(": data: x"), std::nullopt);
  EXPECT_EQ(sse_data(""), std::nullopt);
}

}  // namespace
}  // namespace lumvex::ai
