/*
 * Provides a loopback Bedrock runtime fake and the frame builders its scripts are made of.
 * FakeBedrock wraps a FakeServer whose handler first re-derives each request's SigV4 signature
 * from a fixed key table and checks the JSON body. Only then does it pass the request to the
 * test's answer function. Any failed check is recorded and answered with 403. The builders encode
 * event-stream frames and put them into Scripts, optionally split at chosen byte offsets so
 * clients see frames cut across reads.
 */
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lumvex/core/aws/event_stream.hpp"
#include "lumvex/core/aws/sigv4.hpp"
#include "lumvex/core/json/reader.hpp"
#include "support/fake_server.hpp"

// A Bedrock runtime fake at the wire, shared by the tests, the interop program and the bench.
namespace lumvex::ai::testing {

using namespace std::chrono_literals;

// Every signed credential scope must name this region.
inline constexpr const char* kBedrockRegion = "eu-central-1";

// A Bedrock runtime on loopback: checks each request's signature and body, then answers by
// the test's script. Problems are collected rather than asserted on the server's thread.
class FakeBedrock {
 public:
  // The table maps each accepted access key id to the value the fake re-signs with; ids not in it
  // fail the check.
  FakeBedrock() {
    keys_ = {{"AKIDJSONKEYS", "json-secret"}, {"AKIDENVIRONMENT", "env-secret/+"}, {"AKIDFILE", "file-secret"},
             {"AKIDCONTAINER", "container-secret"}, {"AKIDIMDS", "imds-secret"}, {"AKIDSTS", "sts-secret"}};
    server_.set_handler([this](const RecordedRequest& r) { return handle(r); });
  }
  std::string endpoint() const { return server_.base_url(); }
  // May be called while the server is running; the lock keeps the swap apart from handle reading
  // answer_.
  void answer(std::function<Script(const RecordedRequest&)> a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::vector<std::string> problems() const {
    std::lock_guard lk(mu_);
    return problems_;
  }
  // Every key id seen in an authorization header, in arrival order, including ids that then failed
  // the check.
  std::vector<std::string> key_ids() const {
    std::lock_guard lk(mu_);
    return key_ids_;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // A request to /__problems skips the checks and gets every recorded problem, one per line. check
  // runs before mu_ is taken because it locks mu_ itself, and the answer function is then called
  // with mu_ held, so it must not call the locking members of this class.
  Script handle(const RecordedRequest& r) {
    if (r.target == "/__problems") {
      std::lock_guard lk(mu_);
      std::string all;
      for (const auto& p : problems_) all += p + "\n";
      return json_answer(200, all);
    }
    std::string problem = check(r);
    std::lock_guard lk(mu_);
    if (!problem.empty()) {
      problems_.push_back(problem);
      return json_answer(403, R"({"message":"The request signature we calculated does not match"})");
    }
    // Without an answer function, a request that passes the checks gets 500.
    return answer_ ? answer_(r) : json_answer(500, "{}");
  }

  // Expects a header of the form AWS4-HMAC-SHA256 Credential=id/date/region/bedrock/aws4_request,
  // SignedHeaders=a;b, Signature=...; returns an empty string when everything passes, otherwise
  // the first problem found. The key id is recorded before it is looked up.
  std::string check(const RecordedRequest& r) {
    const std::string auth = r.header("authorization");
    const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
    if (!auth.starts_with(prefix)) return "no SigV4 authorization";
    auto cred_end = auth.find(',');
    std::string cred = auth.substr(prefix.size(), cred_end - prefix.size());
    std::string key_id = cred.substr(0, cred.find('/'));
    {
      std::lock_guard lk(mu_);
      key_ids_.push_back(key_id);
    }
    auto secret = keys_.find(key_id);
    if (secret == keys_.end()) return "unknown key id " + key_id;
    if (!cred.ends_with(std::string("/") + kBedrockRegion + "/bedrock/aws4_request")) return "wrong scope " + cred;
    // 14 is the length of SignedHeaders=; the list ends at the next comma.
    auto sh = auth.find("SignedHeaders=") + 14;
    std::string signed_names = auth.substr(sh, auth.find(',', sh) - sh);
    std::vector<aws::SigningHeader> headers;
    std::size_t at = 0;
    // Splits the list on semicolons and collects each named header with the value received, in
    // signed order; a name the request lacks ends the check.
    while (at <= signed_names.size()) {
      auto semi = signed_names.find(';', at);
      std::string n = signed_names.substr(at, semi - at);
      if (!r.has_header(n)) return "signed header missing: " + n;
      headers.push_back({n, r.header(n)});
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    // These are substring tests on the list, so a name contained in a longer signed name also
    // passes.
    for (const char* must : {"host", "x-amz-date", "content-type"})
      if (signed_names.find(must) == std::string::npos) return std::string("unsigned ") + must;
    if (r.has_header("x-amz-security-token") && signed_names.find("x-amz-security-token") == std::string::npos)
      return "session token not signed";
    // The model id must reach the path encoded once; the signature covers it encoded twice.
    if (!r.target.starts_with("/model/")) return "bad path " + r.target;
    // Signs the same method, URL, signed headers and body with the table's entry for this key id,
    // then compares the value of the last header the signer returns with the received
    // authorization.
    aws::AwsCredentials creds{SecretString(key_id), SecretString(secret->second), std::nullopt, std::nullopt, {}};
    aws::SigningParams p{kBedrockRegion, "bedrock", &creds, aws::SigningMode::Standard};
    auto ours = aws::sigv4_sign(r.method, "http://" + r.header("host") + r.target, headers, r.body, p);
    if (!ours || ours->back().value != auth) return "signature does not match";
    return check_body(r.body);
  }

  // Accepts only an object without inferenceConfig whose system is an array of exactly one block
  // carrying text, and in which every message has a content array of exactly one text block; an
  // empty messages array passes.
  static std::string check_body(const std::string& body) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return "body is no JSON object";
    if (doc->find("inferenceConfig")) return "inferenceConfig sent";
    const JsonValue* sys = doc->find("system");
    if (!sys || !sys->is_array() || sys->as_array().size() != 1 || !sys->as_array()[0].find("text"))
      return "system must be one text block";
    const JsonValue* msgs = doc->find("messages");
    if (!msgs || !msgs->is_array()) return "no messages";
    for (const auto& m : msgs->as_array()) {
      const JsonValue* c = m.find("content");
      if (!c || !c->is_array() || c->as_array().size() != 1 || !c->as_array()[0].find("text"))
        return "each message needs one text block";
    }
    return {};
  }

  FakeServer server_;
  std::map<std::string, std::string> keys_;
  mutable std::mutex mu_;
  std::function<Script(const RecordedRequest&)> answer_;
  std::vector<std::string> problems_;
  std::vector<std::string> key_ids_;
};

// The error type goes into x-amzn-ErrorType ahead of a colon and a fixed suffix; the message is
// inserted into the JSON body as is, so it must already be valid inside a JSON string.
inline Script error_answer(int status, std::string error_type, std::string message) {
  std::string body = R"({"message":")" + message + R"("})";
  Script s;
  s.segments.push_back({"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nx-amzn-ErrorType: " +
                            error_type + ":http://internal.amazon.com/coral/com.amazon.bedrock/\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        {}, false});
  return s;
}

inline aws::EventHeader text_header(std::string n, std::string v) {
  return {std::move(n), aws::EventHeaderType::String, 0, std::move(v)};
}

// Encodes one event frame carrying the given event type and a JSON payload.
inline std::string event(std::string type, std::string payload) {
  return aws::encode_event_message({{text_header(":message-type", "event"), text_header(":event-type", std::move(type)),
                                     text_header(":content-type", "application/json")},
                                    std::move(payload)});
}
// The text is inserted into the JSON as is, so it must already be escaped for a JSON string.
inline std::string text_delta(std::string t) {
  return event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":")" + t + R"("}})");
}
// An exception frame with the given exception type and a JSON message body, inserted as is like
// the text in text_delta.
inline std::string exception_frame(std::string type, std::string message) {
  return aws::encode_event_message({{text_header(":message-type", "exception"), text_header(":exception-type", type),
                                     text_header(":content-type", "application/json")},
                                    R"({"message":")" + message + R"("})"});
}

// The frames written in pieces cut at the given offsets of their concatenation.
inline Script stream_answer(const std::vector<std::string>& frames, std::vector<std::size_t> cuts = {}) {
  std::string wire;
  for (const auto& f : frames) wire += f;
  Script s;
  s.segments.push_back({"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.amazon.eventstream\r\nConnection: close\r\n\r\n",
                        {}, false});
  // Traced with cuts 5, 61, 140, 141 plus the total size appended below: the pieces are bytes 0-5,
  // 5-61, 61-140, 140-141 and 141 to the end, each written 1 ms after the one before, while the
  // head goes out without delay.
  std::size_t from = 0;
  cuts.push_back(wire.size());
  for (std::size_t c : cuts) {
    // Cuts past the end are clamped, and a cut at or before the previous one adds no empty piece,
    // so unsorted or repeated offsets are tolerated.
    c = std::min(c, wire.size());
    if (c > from) s.segments.push_back({wire.substr(from, c - from), 1ms, false});
    from = std::max(from, c);
  }
  return s;
}


// The scripted answers of the interop program, by model id; what every client must read.
Script bedrock_interop_answer(const RecordedRequest& r);
// ConverseStream of n deltas of `piece` each, then usage metadata n/n.
std::string bedrock_delta_stream(std::size_t n, const std::string& piece);

}  // namespace lumvex::ai::testing
