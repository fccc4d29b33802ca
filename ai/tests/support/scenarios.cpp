/*
 * Builds the fake server's answers for the shared scenario: plain JSON and streamed replies in two
 * chat wire formats, all carrying the same text and matching usage figures. Any other path goes to
 * the Google token and metadata endpoints. Each Script is a list of segments sent in order. The
 * streamed scripts start with one header segment and then add body segments that each carry a 5 ms
 * interval. In both formats one body segment ends partway through a character and the next segment
 * begins with the rest of it.
 */
#include "support/scenarios.hpp"

namespace lumvex::ai::testing {

namespace {
// The header segment has no duration. Connection: close with no length means the body ends when
// the connection closes.
Script sse_head() {
  Script s;
  s.segments.push_back(Segment{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n", {}, false});
  return s;
}
// Body segments all get the same 5 ms interval.
void add(Script& s, std::string bytes) { s.segments.push_back(Segment{std::move(bytes), std::chrono::milliseconds(5), false}); }

Script chat_stream() {
  Script s = sse_head();
  // This chunk ends on the first byte of a two-byte character and the next segment begins with the
  // second byte, so a client must join the two reads before decoding the event.
  const std::string first = "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"fake-model\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"H\xC3";
  add(s, first);
  add(s, "\xA9l\"},\"finish_reason\":null}]}\n\n");
  add(s, "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"fake-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n");
  // Usage comes last, in a chunk with an empty choices list after the stop, and [DONE] closes the
  // stream. The counts 5/2/7 match the JSON answer.
  add(s, "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"fake-model\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n");
  add(s, "data: [DONE]\n\n");
  return s;
}

// Follows the Messages event order: message_start with input usage, a text block opened, a ping,
// two text deltas (the first split inside a character again), block stop, message_delta carrying
// end_turn and output_tokens 40, then message_stop. The 40 replaces the 1 from message_start and
// matches the JSON answer.
Script messages_stream() {
  Script s = sse_head();
  add(s, "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"fake-claude\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n");
  add(s, "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
  add(s, "event: ping\ndata: {\"type\": \"ping\"}\n\n");
  add(s, "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"H\xC3");
  add(s, "\xA9l\"}}\n\n");
  add(s, "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n");
  add(s, "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
  add(s, "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":40}}\n\n");
  add(s, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return s;
}
}  // namespace

FakeServer::Handler scenario_handler(std::shared_ptr<TestServiceAccount> account, std::string audience) {
  // Built once per handler and captured by value, so every request reaches the same Google
  // endpoint handler.
  auto google = google_endpoints(account, audience, std::string(kScenarioToken));
  return [google](const RecordedRequest& req) -> Script {
    // A plain substring test: only the exact text "stream":true counts, so a body written as
    // "stream": true (with a space) gets the JSON answer.
    const bool stream = req.body.find("\"stream\":true") != std::string::npos;
    // Matched by suffix, so "/v1/chat/completions" also qualifies. The Messages path below must
    // match exactly.
    if (req.target.ends_with("/chat/completions")) {
      if (stream) return chat_stream();
      return json_answer(200, "{\"id\":\"c1\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"fake-model\",\"choices\":[{\"index\":0,"
                              "\"message\":{\"role\":\"assistant\",\"content\":\"H\xC3\xA9llo\"},\"finish_reason\":\"stop\"}],"
                              "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}");
    }
    if (req.target == "/v1/messages") {
      if (stream) return messages_stream();
      return json_answer(200, "{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"fake-claude\",\"content\":[{\"type\":"
                              "\"text\",\"text\":\"H\xC3\xA9llo\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":"
                              "{\"input_tokens\":25,\"output_tokens\":40}}");
    }
    // Every other target, including unknown paths, is answered by the Google endpoints.
    return google(req);
  };
}

}  // namespace lumvex::ai::testing
