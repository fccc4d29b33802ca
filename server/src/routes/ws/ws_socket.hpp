#pragma once
// A server-side WebSocket over an upgraded connection (HTTP/1.1 socket or HTTP/2 stream).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/server/upgrade.hpp"

namespace lumvex::server::ws {

// What the socket does when the client's unread messages reach the read-ahead bound.
enum class WsOverflow {
  Wait,   // stop reading until the session takes some (the client may pipeline requests)
  Close,  // close with the policy code: nothing the session does needs that much
};

struct WsLimits {
  std::size_t max_message = 2 * 1024 * 1024;
  std::size_t max_frame = 1024 * 1024;
  // A ping goes out after this long without one; a peer silent for the limit is dropped,
  // except while the session owes it an answer.
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds silence_limit{75000};
  // The socket reads on while the session works, so pings are answered; the messages read
  // ahead are held up to this many bytes (each counted with kHeldOverhead on top).
  std::size_t read_ahead_bytes = 4 * 1024 * 1024;
  WsOverflow overflow = WsOverflow::Wait;
};

// What one held message costs beside its text, so a flood of empty messages is bounded too.
inline constexpr std::size_t kHeldOverhead = 512;

// The close code for a socket ended by the program (lock, session end, flooding client).
inline constexpr std::uint16_t kPolicyClose = 1008;

enum class WsReadKind { Text, Binary, Closed, Failed };
struct WsMessage {
  WsReadKind kind = WsReadKind::Failed;
  std::string data;
  // Keeps the message counted against the socket's read-ahead bound until it is dropped.
  std::shared_ptr<const void> held;
};

// Ends a socket from any thread: sends a close frame with the code and reason once its
// pending write is out, and ends the connection if the peer does not answer it at once.
class WsCloser {
 public:
  struct Target;
  WsCloser() = default;
  explicit WsCloser(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  void operator()(std::uint16_t code, std::string reason) const;

 private:
  std::shared_ptr<Target> target_;
};

class WsSocket {
 public:
  struct Impl;
  explicit WsSocket(std::shared_ptr<Impl> impl);
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;
  ~WsSocket();

  // The open socket, with the handshake answer written when the connection still owes
  // one; null when the handshake fails. Must be awaited on the connection's executor.
  static Task<std::unique_ptr<WsSocket>> open(UpgradedConnection conn, WsLimits limits = {});

  // The next data message, in arrival order; Closed or Failed once the connection ended.
  Task<WsMessage> read();
  // One text message, written out before it returns.
  Task<boost::system::error_code> send_text(std::string_view text);
  // Sends a close frame (normal closure) and ends the connection.
  Task<void> close();
  WsCloser closer() const;

  // While one is held the session owes the client an answer (a statement runs, a turn
  // streams), so a peer that is silent meanwhile is not dropped for it.
  class AnswerOwed {
   public:
    explicit AnswerOwed(std::shared_ptr<Impl> impl);
    AnswerOwed(const AnswerOwed&) = delete;
    AnswerOwed& operator=(const AnswerOwed&) = delete;
    ~AnswerOwed();

   private:
    std::shared_ptr<Impl> impl_;
  };
  AnswerOwed owe_answer() const { return AnswerOwed(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};

// One JSON object as one compact text message.
Task<boost::system::error_code> send_json_message(WsSocket& ws, const JsonValue& value);

}  // namespace lumvex::server::ws
