#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/core/async/channel.hpp"

namespace lumvex::server {

// A header list in arrival order; names keep their spelling, lookups ignore ASCII case.
class HeaderList {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first occurrence, whatever its bytes.
  std::optional<std::string_view> first(std::string_view name) const;
  // The first occurrence, only when every byte is a tab or in 0x20..0x7E.
  std::optional<std::string_view> visible(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool is_visible_text(std::string_view s) noexcept;
bool iequals(std::string_view a, std::string_view b) noexcept;

struct PeerAddress {
  std::string ip;  // "127.0.0.1" or the compressed IPv6 form
  std::uint16_t port = 0;
};

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };
std::string_view version_text(HttpVersion v) noexcept;  // "HTTP/1.1", ...

// How the connection can switch protocols for this request, when it can.
enum class UpgradeKind : std::uint8_t { None, Http1Upgrade, Http2ExtendedConnect };

struct HttpRequest {
  std::string method;   // upper case as sent
  std::string target;   // path and query as sent
  HttpVersion version = HttpVersion::Http11;
  HeaderList headers;
  std::string body;
  // The body passed its route's limit and was not kept (body is empty); the handler answers
  // with its own over-limit error and the connection is not reused.
  bool body_too_large = false;
  // With body_too_large: the declared length, else the bytes that had arrived when the limit
  // stopped the read (the body is at least that long).
  std::uint64_t dropped_body_bytes = 0;
  PeerAddress peer;
  UpgradeKind upgrade = UpgradeKind::None;
  // Set by the HTTP/2 session for an extended CONNECT (the :protocol pseudo-header).
  std::string connect_protocol;

  // Filled by the router and the middleware.
  std::map<std::string, std::string, std::less<>> path_params;
  std::optional<std::string> session_token;  // the validated token, put there by the auth layer

  std::string_view path() const noexcept;   // target up to the first '?'
  std::optional<std::string_view> query() const noexcept;  // after the first '?'
  std::optional<std::string> path_param(std::string_view name) const;
};

struct UpgradedConnection;  // lumvex/server/upgrade.hpp

// A piece of a body that is still being made. The piece marked last ends the body; a stream
// that closes before it was cut short, and the peer is shown that the body is incomplete.
struct BodyPiece {
  std::string bytes;
  bool last = false;
};
// The connection's end: it takes a piece only once the one before is on its way to the
// peer, so a slow reader holds the producer back rather than letting pieces pile up.
// Dropping it closes the stream, and the producer's next write fails.
using BodyStream = async::ChannelReceiver<BodyPiece>;
// The producer's end; pieces of at most about kBodyPieceBytes keep what waits bounded.
using BodyStreamWriter = async::ChannelSender<BodyPiece>;
inline constexpr std::size_t kBodyPieceBytes = std::size_t{64} * 1024;
// Pieces queued between the producer and the connection, besides the one being sent.
inline constexpr std::size_t kBodyStreamQueue = 4;
// What a streamed answer is counted for against the memory budget besides its first part.
inline constexpr std::size_t kBodyStreamHold = (kBodyStreamQueue + 2) * kBodyPieceBytes;
std::pair<BodyStreamWriter, BodyStream> make_body_stream();

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  // The start of the body when its bytes live as long as the process (the embedded page):
  // sent from where they are, so an answer made of them copies nothing and holds no memory
  // of its own while a slow peer reads it. Sent before `body`.
  std::string_view fixed_body;
  std::string body;
  // More of the body after `body`, sent in order: a large answer handed over in the pieces
  // it was written in, never joined into one string.
  std::vector<std::string> body_tail;
  // The rest of the body while it is still being made, after body and body_tail. Its length
  // is not known, so the answer carries none: HTTP/1.1 sends it chunked, and a stream cut
  // short ends the connection without the last chunk; HTTP/2 resets the stream.
  std::optional<BodyStream> body_stream;
  // Of fixed_body, body and body_tail.
  std::size_t body_size() const noexcept;
  // What of that the answer holds in memory of its own (body and body_tail).
  std::size_t held_body_size() const noexcept { return body_size() - fixed_body.size(); }
  // The whole body as one text (for tests and small answers).
  std::string body_text() const;
  // A HEAD answer: headers as for GET (including the length of the body that is not sent).
  bool omit_body = false;
  // Set by a WebSocket handler that accepted the upgrade. HTTP/1.1: the connection writes
  // nothing and hands its socket over (the socket session writes the handshake answer).
  // HTTP/2 extended CONNECT: the stream is answered 200 and handed over as a channel.
  std::function<void(UpgradedConnection)> take_over;
  // Set by the router, never sent: the request carried a live session or the launch secret,
  // so the serving loop trusts its connection more.
  bool authenticated = false;
};

HttpResponse text_response(unsigned status, std::string body);

}  // namespace lumvex::server
