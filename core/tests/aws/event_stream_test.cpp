#include <gtest/gtest.h>

#include "lumvex/core/aws/event_stream.hpp"

namespace lumvex::aws {
namespace {

EventHeader text(std::string name, std::string v) {
  return {std::move(name), EventHeaderType::String, 0, std::move(v)};
}

EventMessage delta(std::string payload) {
  return {{text(":message-type", "event"), text(":event-type", "contentBlockDelta"),
           text(":content-type", "application/json")},
          std::move(payload)};
}

// Decodes the whole stream fed in two parts split at `at`.
std::vector<EventMessage> decode_split(const std::string& wire, std::size_t at) {
  EventStreamDecoder d;
  std::vector<EventMessage> out;
  for (std::string_view part : {std::string_view(wire).substr(0, at), std::string_view(wire).substr(at)}) {
    d.feed(part);
    while (true) {
      auto m = d.next();
      EXPECT_TRUE(m) << m.error();
      if (!m || !*m) break;
      out.push_back(std::move(**m));
    }
  }
  EXPECT_EQ(d.pending(), 0u);
  return out;
}

TEST(EventStream, frames_survive_a_split_at_every_byte_offset) {
  std::string wire = encode_event_message(delta(R"({"delta":{"text":"SEL"}})")) +
                     encode_event_message(delta("")) +
                     encode_event_message(delta(R"({"delta":{"text":"ECT 1"}})"));
  for (std::size_t at = 0; at <= wire.size(); ++at) {
    SCOPED_TRACE(at);
    auto got = decode_split(wire, at);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, R"({"delta":{"text":"SEL"}})");
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].header_text(":event-type"), "contentBlockDelta");
  }
}

TEST(EventStream, every_header_type_round_trips) {
  EventMessage m;
  m.headers = {{"t", EventHeaderType::BoolTrue, 1, {}},
               {"f", EventHeaderType::BoolFalse, 0, {}},
               {"b", EventHeaderType::Byte, -2, {}},
               {"s", EventHeaderType::Short, -300, {}},
               {"i", EventHeaderType::Integer, 70000, {}},
               {"l", EventHeaderType::Long, -5000000000LL, {}},
               {"y", EventHeaderType::Bytes, 0, std::string("\x00\xff", 2)},
               {"str", EventHeaderType::String, 0, "\xc3\xbc"},
               {"ts", EventHeaderType::Timestamp, 1765843200000LL, {}},
               {"u", EventHeaderType::Uuid, 0, std::string(16, '\x7f')}};
  m.payload = "p";
  EventStreamDecoder d;
  d.feed(encode_event_message(m));
  auto got = d.next();
  ASSERT_TRUE(got && *got) << (got ? "" : got.error());
  ASSERT_EQ((*got)->headers.size(), m.headers.size());
  for (std::size_t i = 0; i < m.headers.size(); ++i) {
    SCOPED_TRACE(m.headers[i].name);
    EXPECT_EQ((*got)->headers[i].type, m.headers[i].type);
    EXPECT_EQ((*got)->headers[i].number, m.headers[i].number);
    EXPECT_EQ((*got)->headers[i].bytes, m.headers[i].bytes);
  }
  EXPECT_EQ((*got)->header_text("str"), "\xc3\xbc");
  EXPECT_EQ((*got)->header_text("i"), "");  // not a string header
}

TEST(EventStream, corrupt_frames_fail_and_stay_failed) {
  const std::string good = encode_event_message(delta("{}"));
  struct Case {
    const char* name;
    std::string wire;
  };
  std::string bad_prelude = good;
  bad_prelude[9] ^= 1;
  std::string bad_message = good;
  bad_message[good.size() - 6] ^= 1;
  EventMessage huge_headers;
  huge_headers.headers.push_back(text("x", std::string(60000, 'a')));
  huge_headers.headers.push_back(text("y", std::string(60000, 'a')));
  huge_headers.headers.push_back(text("z", std::string(20000, 'a')));
  std::string bad_type = good;
  bad_type[12 + 1 + 13] = 42;  // the first header's type byte
  const std::vector<Case> cases = {
      {"prelude crc", bad_prelude},
      {"message crc", bad_message},
      {"headers beyond 128 KiB", encode_event_message(huge_headers)},
      {"unknown header type", bad_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamDecoder d;
    d.feed(c.wire);
    EXPECT_FALSE(d.next());
    d.feed(good);
    EXPECT_FALSE(d.next());
  }
}

TEST(EventStream, a_truncated_stream_leaves_bytes_pending) {
  std::string wire = encode_event_message(delta("{}"));
  EventStreamDecoder d;
  d.feed(std::string_view(wire).substr(0, wire.size() - 1));
  auto m = d.next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_EQ(d.pending(), wire.size() - 1);
}

}  // namespace
}  // namespace lumvex::aws
