#pragma once
// Reading a server's answers without I/O: packets out of the byte stream, what an ENVCHANGE
// changes for the session, and what a login's reply says. The session drives these over its
// socket; the fuzz targets drive them over hostile bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lumvex/core/input_queue.hpp"
#include "tds/tokens.hpp"
#include "tds/wire.hpp"

namespace lumvex::mssql::tds {

enum class PacketStatus : std::uint8_t { Ok, NeedMore, Bad };
struct PacketView {
  PacketHeader h;
  std::span<const std::uint8_t> payload;  // valid until the stream next grows
};
// The next packet at the front of `stream`. A server sends only replies (and PRELOGIN-framed
// handshake records) within the packet size; anything else is Bad.
PacketStatus next_packet(InputQueue& stream, std::uint32_t packet_size, PacketView& out);

// What an ENVCHANGE sets for the session.
struct EnvEffect {
  std::optional<std::uint32_t> packet_size;
  std::optional<std::uint64_t> transaction;  // 0 when one ended
};
EnvEffect env_effect(const EnvChange& e);

// What the login's reply has said so far.
struct LoginReply {
  std::optional<ServerMessage> error;  // the first ERROR
  std::optional<std::pair<std::string, std::uint16_t>> route;
  bool acked = false;
  std::string program;
  std::optional<Bytes> challenge;  // the SSPI token a Windows login answers
  EnvEffect env;
};
// Takes one token of the login's reply; false when it has no place there (an SSPI token a
// login does not expect, or a second one).
bool note_login_token(const Token& t, bool expect_sspi, LoginReply& out);

}  // namespace lumvex::mssql::tds
