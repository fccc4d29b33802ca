// A hostile server's first answers as the client reads them: the bytes are the stream a
// listener sends, cut into packets by the client's own framing; the first message is the
// PRELOGIN answer, the rest the login's reply, whose tokens go through the token reader and
// the login's own bookkeeping, and an SSPI challenge is answered as a Windows login would.
#include <cstddef>
#include <cstdint>

#include "lumvex/core/input_queue.hpp"
#include "tds/ntlm.hpp"
#include "tds/reply.hpp"
#include "tds/token_reader.hpp"

using namespace lumvex::mssql;
using namespace lumvex::mssql::tds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the stream arrives: the size of each read.
  const std::size_t piece = 1 + data[0] % 97;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  lumvex::InputQueue stream(2 * (kMaxPacketSize + 16384));
  lumvex::InputQueue reply(kReplyQueueCap);
  TokenReader reader;
  reader.set_value_limit(1 << 16);
  Bytes prelogin;
  bool in_prelogin = true, eom = false;
  LoginReply login;
  std::uint32_t packet_size = kDefaultPacketSize;
  std::size_t at = 0;
  for (;;) {
    PacketView p;
    auto st = next_packet(stream, packet_size, p);
    if (st == PacketStatus::Bad) break;
    if (st == PacketStatus::NeedMore) {
      if (at == in.size()) break;
      const std::size_t n = std::min(piece, in.size() - at);
      if (!stream.append(in.subspan(at, n))) break;
      at += n;
      continue;
    }
    if (in_prelogin) {
      if (p.payload.size() > 4096 - prelogin.size()) break;
      prelogin.insert(prelogin.end(), p.payload.begin(), p.payload.end());
      if (p.h.status & kStatusEom) {
        in_prelogin = false;
        if (!decode_prelogin(prelogin)) break;
      }
      continue;
    }
    if (eom || !reply.append(p.payload)) break;
    eom = (p.h.status & kStatusEom) != 0;
    ReadStatus rs;
    while ((rs = reader.next(reply)) == ReadStatus::Done) {
      if (!note_login_token(reader.token(), true, login)) return 0;
      if (login.env.packet_size) packet_size = *login.env.packet_size;
    }
    if (rs == ReadStatus::Malformed) break;
  }
  if (login.challenge) {
    ntlm::Credentials c{"CORP", "user", lumvex::SecretString("pw"), "WS"};
    ntlm::Entropy e{};
    (void)ntlm::authenticate_message(ntlm::negotiate_message(), *login.challenge, c, "MSSQLSvc/h:1433", e);
  }
  return 0;
}
