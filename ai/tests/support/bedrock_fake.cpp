/*
 * Builds the Bedrock event-stream answers: a large delta stream for the bench and the fixed
 * interop replies, chosen by request path.
 */
#include "support/bedrock_fake.hpp"

namespace lumvex::ai::testing {

// Writes messageStart, n copies of one delta frame, messageStop and a metadata frame whose input
// and output token counts are both n; the reserve sizes the buffer for all deltas plus some room
// for the closing frames.
std::string bedrock_delta_stream(std::size_t n, const std::string& piece) {
  std::string wire;
  wire += event("messageStart", R"({"role":"assistant"})");
  const std::string one = text_delta(piece);
  wire.reserve(wire.size() + n * one.size() + 256);
  for (std::size_t i = 0; i < n; ++i) wire += one;
  wire += event("messageStop", R"({"stopReason":"end_turn"})");
  wire += event("metadata", R"({"usage":{"inputTokens":)" + std::to_string(n) + R"(,"outputTokens":)" +
                                std::to_string(n) + R"(,"totalTokens":1},"metrics":{"latencyMs":1}})");
  return wire;
}

Script bedrock_interop_answer(const RecordedRequest& r) {
  const std::string& t = r.target;
  // Model ids reach the path with their colon percent-encoded as %3A.
  if (t == "/model/interop.converse%3A0/converse")
    return json_answer(200, R"({"output":{"message":{"role":"assistant","content":[{"text":"H\u00e9llo"}]}},)"
                            R"("stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":99},)"
                            R"("metrics":{"latencyMs":3}})");
  // The cuts split the frames across five writes, one of them a single byte, and an empty delta
  // sits among the text deltas.
  if (t == "/model/interop.stream%3A0/converse-stream")
    return stream_answer({event("messageStart", R"({"role":"assistant"})"), text_delta("H\xc3\xa9"), text_delta(""),
                          text_delta("llo"), event("messageStop", R"({"stopReason":"end_turn"})"),
                          event("metadata", R"({"usage":{"inputTokens":7,"outputTokens":3,"totalTokens":10},"metrics":{"latencyMs":1}})")},
                         {5, 61, 140, 141});
  if (t == "/model/interop.throttle%3A0/converse-stream")
    return stream_answer({text_delta("SEL"), text_delta("ECT"), exception_frame("throttlingException", "Too many tokens")});
  // The count is the text between prefix and suffix, so /model/bench.stream%3A500/converse-stream
  // streams 500 deltas, written as one body segment after the head.
  if (t.starts_with("/model/bench.stream%3A") && t.ends_with("/converse-stream")) {
    auto from = std::string("/model/bench.stream%3A").size();
    std::size_t n = std::stoul(t.substr(from, t.size() - from - std::string("/converse-stream").size()));
    Script s;
    s.segments.push_back({"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.amazon.eventstream\r\nConnection: close\r\n\r\n",
                          {}, false});
    s.segments.push_back({bedrock_delta_stream(n, "SELECT 1; "), {}, false});
    return s;
  }
  // Any other path gets a 404 carrying a Bedrock-style error type.
  return error_answer(404, "ResourceNotFoundException", "Model is not found");
}

}  // namespace lumvex::ai::testing
