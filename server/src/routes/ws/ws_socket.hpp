#pragma once
// A server-side WebSocket over an upgraded connection (HTTP/1.1 socket or HTTP/2 stream).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/server/upgrade.hpp"

namespace lumvex::server::ws {

struct WsLimits {
  std::size_t max_message = 2 * 1024 * 1024;
  std::size_t max_frame = 1024 * 1024;
  // A ping goes out after this long without one; a peer silent for the limit is dropped.
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds silence_limit{75000};
};

enum class WsReadKind { Text, Binary, Closed, Failed };
struct WsMessage {
  WsReadKind kind = WsReadKind::Failed;
  std::string data;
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

  // The next data message. Pings are answered and pongs absorbed while reading.
  Task<WsMessage> read();
  // One text message, written out before it returns.
  Task<boost::system::error_code> send_text(std::string_view text);
  // Sends a close frame (normal closure) and ends the connection.
  Task<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

// One JSON object as one compact text message.
Task<boost::system::error_code> send_json_message(WsSocket& ws, const JsonValue& value);

}  // namespace lumvex::server::ws
