#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

struct ChannelIo {
  boost::system::error_code error;
  std::size_t bytes = 0;
};

// The byte stream under a socket session: the TCP socket of an upgraded HTTP/1.1
// connection, or one HTTP/2 stream opened by an extended CONNECT. Sessions run the same
// over either. One read and one write may be outstanding at a time; they may be awaited
// from any executor. Destroying the channel closes it.
class ByteChannel {
 public:
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual Task<ChannelIo> read_some(std::span<char> into) = 0;
    virtual Task<ChannelIo> write(std::string_view bytes) = 0;
    virtual void close() = 0;
    virtual boost::asio::ip::tcp::socket* socket() { return nullptr; }
    virtual boost::asio::any_io_executor get_executor() = 0;
  };

  explicit ByteChannel(std::unique_ptr<Backend> backend);
  explicit ByteChannel(boost::asio::ip::tcp::socket socket);
  ByteChannel(ByteChannel&&) noexcept;
  ByteChannel& operator=(ByteChannel&&) noexcept;
  ~ByteChannel();

  // At least one received byte, or an error: eof once the peer ended its side,
  // connection_reset when it reset the stream, connection_aborted when the HTTP/2
  // connection under the stream is gone, bad_descriptor after close().
  Task<ChannelIo> read_some(std::span<char> into);
  // All of the bytes, or an error (over HTTP/2: broken_pipe once the stream has ended,
  // else the reset or abort that ended it). Over HTTP/2 it completes once the peer's
  // flow-control window has let the bytes out, so a slow reader holds the writer back.
  Task<ChannelIo> write(std::string_view bytes);
  // Ends the channel both ways: the socket is shut down and closed; the stream gets
  // END_STREAM after what is already written, and later received data is dropped.
  void close();
  // The upgraded HTTP/1.1 socket; null over HTTP/2.
  boost::asio::ip::tcp::socket* socket();
  // Where the transport runs (the connection's strand).
  boost::asio::any_io_executor get_executor() const;

 private:
  std::unique_ptr<Backend> backend_;
};

enum class Handshake : std::uint8_t {
  AnswerToWrite,  // HTTP/1.1: the session writes the 101 answer itself
  Answered,       // HTTP/2: the server has already answered 200 to the CONNECT
};

// A connection handed to a socket session: its byte channel, the bytes already read past
// the request (HTTP/1.1 only; they come before the channel's first read), the upgrade
// request itself, and whether the handshake answer is still to be written.
struct UpgradedConnection {
  ByteChannel channel;
  std::string preread;
  HttpRequest request;
  Handshake handshake = Handshake::AnswerToWrite;
};

}  // namespace lumvex::server
