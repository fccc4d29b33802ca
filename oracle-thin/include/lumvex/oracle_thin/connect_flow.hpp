#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "lumvex/oracle_thin/capabilities.hpp"
#include "lumvex/oracle_thin/connect_params.hpp"
#include "lumvex/oracle_thin/crypto.hpp"
#include "lumvex/oracle_thin/host_facts.hpp"
#include "lumvex/oracle_thin/messages/auth.hpp"
#include "lumvex/oracle_thin/messages/connect.hpp"
#include "lumvex/oracle_thin/messages/protocol.hpp"

namespace lumvex::oracle_thin {

// The handshake and logon as a state machine without I/O: the caller writes what it
// returns and feeds back each packet it reads (framed by `large_sdu()`), on any transport.
class ConnectFlow {
 public:
  struct Step {
    std::vector<Bytes> send;
    bool done = false;
  };

  ConnectFlow(ConnectParams params, HostFacts facts, RandomSource random = system_random_source());

  ThinResult<Step> start();
  ThinResult<Step> on_packet(SharedBytes packet);

  // The next packet is the first logon reply, whose keys take PBKDF2 work: callers on an I/O
  // thread hand that on_packet to the blocking pool.
  bool next_packet_derives_keys() const noexcept { return state_ == State::Auth1; }
  // The PBKDF2 counts the logon accepts; the defaults are the ones connections use.
  void set_pbkdf2_limits(Pbkdf2Limits limits) noexcept { limits_ = limits; }

  bool large_sdu() const noexcept { return large_sdu_; }
  const AcceptInfo& accept() const noexcept { return accept_; }
  std::uint16_t sdu() const noexcept { return sdu_; }
  const ProtocolCapabilities& capabilities() const noexcept { return caps_; }
  const ServerProtocolInfo& server_info() const noexcept { return server_; }
  // Kept after the logon; the logon record itself is released.
  const std::optional<SecretBytes>& combo_key() const noexcept { return combo_key_; }

 private:
  enum class State { Init, Accept, OobReply, Protocol, DataTypes, Auth1, Auth2, Done, Failed };
  ThinResult<Step> fail(ThinError e);

  ConnectParams params_;
  HostFacts facts_;
  RandomSource random_;
  State state_ = State::Init;
  ConnectPackets connect_;
  int resends_ = 0;
  bool large_sdu_ = false;
  std::uint16_t sdu_ = 8192;
  AcceptInfo accept_;
  ProtocolCapabilities caps_ = new_protocol_capabilities();
  ServerProtocolInfo server_;
  std::optional<AuthMessage> auth_;
  std::optional<SecretBytes> combo_key_;
  Pbkdf2Limits limits_;
};

// The one-call LOGOFF request and the check of its answer.
Bytes write_logoff_message(std::uint8_t sequence, const ProtocolCapabilities& caps, bool large_sdu);

}  // namespace lumvex::oracle_thin
