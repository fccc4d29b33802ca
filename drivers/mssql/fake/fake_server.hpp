#pragma once
// A scripted TDS 7.4 server on loopback for tests: PRELOGIN, TLS inside PRELOGIN packets,
// LOGIN7 (SQL, NTLMv2 with the proof checked, access token), batches, RPCs and ATTENTION.
// It records what clients send and can misbehave on purpose.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tds/tokens.hpp"

namespace lumvex::mssql::fake {

struct FakeResultSet {
  std::vector<tds::ColumnDesc> columns;
  std::vector<tds::RowValues> rows;
};

struct FakeReply {
  std::vector<FakeResultSet> sets;
  std::optional<std::uint64_t> count;  // a DONE count without rows (INSERT, UPDATE)
  std::optional<tds::ServerMessage> error;
  // Repeats the first set's first row until the client sends ATTENTION.
  bool endless = false;
  // Streams the first set's first row this many times (a generator for huge results).
  std::uint64_t repeat_rows = 0;
  // Sends the column description and this many rows, then cuts the connection.
  std::optional<std::size_t> drop_after_rows;
  // Answers nothing until the client sends ATTENTION (a statement stuck on a lock).
  bool stall = false;
  // Answers an RPC with what it decoded of the bound parameters (see FakeServer's echo).
  bool echo_params = false;
  // Answers with a result whose columns and row are the type descriptions and values of the
  // last RPC's bound parameters, byte for byte as the client wrote them, so an outside client
  // decodes what our writer produced.
  bool replay_params = false;
  // PLP values go out in chunks of this many bytes (0: two halves).
  std::size_t plp_chunk = 0;
  // Sent as the whole reply instead of the above: token bytes, framed into packets.
  std::optional<tds::Bytes> raw;
};

enum class Fault : std::uint8_t {
  None,
  DropAfterPrelogin,   // closes once the PRELOGIN arrived
  StallPrelogin,       // reads the PRELOGIN and never answers
  GarbagePrelogin,     // answers the PRELOGIN with something that is not TDS
  OversizedToken,      // answers the login with a token longer than its message
  Silent,              // accepts the TCP connection and reads nothing
  EndlessLoginInfo,    // answers the login with INFO messages, packet after packet, never its last
};

struct FakeScript {
  // TLS: without a certificate the server answers ENCRYPT_NOT_SUP.
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
  bool require_encryption = false;
  bool allow_tls13 = false;  // servers of the TDS 7 line stop at TLS 1.2
  // Logins it accepts.
  std::string user = "sa";
  std::string password = "Secret#1";
  std::string ntlm_domain = "CORP";
  std::string ntlm_user = "dbuser";
  std::string ntlm_password = "Secret#1";
  std::string token = "token-abc";
  bool omit_sspi = false;  // answers an NTLM login without a challenge
  std::string missing_database = "nodb";  // answered with 4060
  std::optional<std::pair<std::string, std::uint16_t>> route;  // routing after a good login
  std::optional<std::uint32_t> login_error;  // every login fails with this number
  // Token bytes added to a good login's reply before its DONE.
  tds::Bytes login_extra;
  // The packet size the login announces and every reply is framed in.
  std::uint32_t packet_size = tds::kDefaultPacketSize;
  // Waits this long before reading each request (a server slow to take a large one).
  int read_delay_ms = 0;
  Fault fault = Fault::None;
  std::map<std::string, FakeReply> replies;  // by statement text
  // Consulted first with each batch or sp_executesql statement text; none falls back to
  // `replies`. Called from the connections' threads.
  std::function<std::optional<FakeReply>(const std::string& sql)> resolve;
};

struct RecordedParam {
  std::string name;
  std::optional<std::string> value;  // as text: numbers in decimal, bytes as 0x..., bits as 1/0
  std::uint8_t type = 0;             // the TDS type of its TYPE_INFO
};

struct Recorded {
  std::optional<tds::Prelogin> prelogin;
  bool tls = false;
  std::string sni;
  std::optional<std::string> login_user;
  std::optional<std::string> login_password;
  std::string login_database;
  std::string login_app;
  std::string login_server;
  std::uint32_t login_tds_version = 0;
  std::uint32_t login_packet_size = 0;
  std::optional<std::string> fedauth_token;
  bool fedauth_echo = false;
  bool ntlm = false;
  bool ntlm_verified = false;
  bool ntlm_mic = false;
  std::string ntlm_user, ntlm_domain, ntlm_workstation;
  bool logged_in = false;
  std::vector<std::string> batches;
  std::vector<bool> resets;  // RESETCONNECTION per batch
  std::vector<std::optional<std::uint64_t>> descriptors;
  std::vector<std::string> rpc_statements;
  std::vector<std::vector<RecordedParam>> rpc_params;
  int attentions = 0;
};

class FakeServer {
 public:
  explicit FakeServer(FakeScript script, std::uint16_t port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_script(FakeScript s);
  std::vector<Recorded> connections() const;
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open_connections() const { return open_.load(); }
  // Cuts every open connection (a server restart, a network cut).
  void drop_all();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> p_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  friend struct Impl;
};

// Column helpers for scripts.
tds::ColumnDesc int_column(std::string name);
tds::ColumnDesc nvarchar_column(std::string name, std::uint16_t max_len = 200);
FakeReply single_value(std::string column, tds::Value v, tds::ColumnDesc desc);
// COLMETADATA of `n` nullable INT columns named "c", written by hand so `n` may pass any limit.
tds::Bytes int_columns(std::size_t n);
// That description, `rows` NBCROW rows with every column NULL, and a DONE.
FakeReply null_rows(std::size_t cols, std::size_t rows);

}  // namespace lumvex::mssql::fake
