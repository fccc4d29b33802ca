#pragma once
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

// An HTTP/1.1 connection handed to a WebSocket session: the socket, the bytes already
// read past the request, and the upgrade request itself.
struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  std::string preread;
  HttpRequest request;
};

}  // namespace lumvex::server
