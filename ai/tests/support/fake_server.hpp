#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumvex::ai::testing {

// One piece of an answer, written and flushed on its own.
struct Segment {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // before writing
  bool wait_signal = false;            // wait for FakeServer::signal() before writing
};

enum class Ending : std::uint8_t { Close, Reset, Hang };

struct Script {
  std::vector<Segment> segments;
  Ending ending = Ending::Close;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
  bool has_header(std::string_view name) const;
};

// A loopback HTTP/1.1 server that answers each request by a script: queued scripts first,
// then the handler. Records every request.
class FakeServer {
 public:
  using Handler = std::function<Script(const RecordedRequest&)>;
  FakeServer();
  // Serves HTTPS with this certificate chain and key (PEM).
  FakeServer(std::string cert_pem, std::string key_pem);
  ~FakeServer();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https" with TLS)

  void push(Script s);
  void set_handler(Handler h);
  void signal();
  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;
  // Waits (real time, bounded) until no connection is open; false on time-out.
  bool wait_all_closed(std::chrono::milliseconds limit) const;
  // Waits until at least n requests were read.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Total bytes of answer segments written so far.
  std::size_t bytes_written() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Full answers.
Script json_answer(int status, std::string body);
// An event stream: head first, then each piece as its own segment; the body ends at close.
Script sse_answer(std::vector<std::string> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
// An OpenAI-style event line for one delta.
std::string chat_delta_event(std::string_view content);

}  // namespace lumvex::ai::testing
