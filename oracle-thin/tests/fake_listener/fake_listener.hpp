#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_listener/statements.hpp"
#include "fake_listener/wire.hpp"

namespace fake_oracle {

enum class Answer { Accept, Refuse, Redirect };
enum class Proof { Honest, Tampered, Omitted };

struct Account {
  std::string password;
  std::uint32_t verifier = 18453;  // 6949, 45394 or 18453
  std::string salt_hex;
  // The PBKDF2 counts phase one announces, as sent. The fake derives its own keys with them
  // (a count of 0 makes the zero key an impostor knows), but not with one above a million:
  // that count is only said, never run.
  std::string vgen_count = "4096";
  std::string sder_count = "3";
  // A server error in place of the phase-two answer (ORA-28000 for a locked account).
  std::uint32_t logon_error = 0;
  std::string logon_error_text;
};

// What the fake does instead of answering a statement.
enum class Fault {
  None,
  Drop,          // closes the connection without an answer
  BreakAndDrop,  // a break marker, the reset exchange, then closes
  Stall,         // never answers
  Breaks,        // break markers without end, never the error
};

// The answer to one SQL text.
struct Canned {
  std::vector<FakeColumn> columns;           // empty: a DML or DDL statement
  std::vector<std::vector<FakeCell>> rows;
  std::vector<FakeColumn> define_columns;     // the columns as a define request reads them
  std::uint64_t row_count = 0;                // DML
  std::uint32_t error = 0;                    // a failure with `error_text`
  std::string error_text;
  Fault fault = Fault::None;
  std::size_t chunk_size = kDefaultChunk;     // of values past 252 bytes
  bool ignore_prefetch = false;               // every row in the first answer, however few were asked for
  // Sent in place of the answer, on the call's cursor: each piece it appends goes out as
  // packets, until it returns false or the client stops reading, so it need never end.
  std::function<bool(Out&, std::uint16_t cursor)> stream;
  std::chrono::microseconds packet_gap{0};    // between the packets of an answer
};

struct Script {
  int resends = 0;
  Answer answer = Answer::Accept;
  std::uint16_t version = 319;
  bool oob = true;
  std::uint8_t nsi_flags = 0;
  std::uint32_t sdu = 8192;
  std::uint8_t caps_field_version = 24;  // byte 7 of the compile capabilities we answer with
  // Statement answers go out in DATA packets of at most `sdu` bytes, as a server cuts them;
  // false sends each answer as one packet.
  bool answers_in_sdu_packets = true;
  Proof proof = Proof::Honest;
  std::map<std::string, Account> accounts;
  // Statements served after the logon, by exact text; SELECT DBTIMEZONE FROM DUAL is built in.
  std::map<std::string, Canned> statements;
  // Open cursors a session may hold, as the server's OPEN_CURSORS: one more fails with
  // ORA-01000. Cursors stay open until the client closes them.
  std::size_t max_open_cursors = 300;
  // Consulted first, with the SQL text and the first bind row; none falls back to `statements`.
  std::function<std::optional<Canned>(const std::string& sql, const std::vector<std::optional<std::string>>& binds)>
      resolve;
};

// What the fake saw on one connection, for the tests to check.
struct Seen {
  std::string descriptor;
  bool descriptor_in_data_packet = false;
  int connect_packets = 0;
  bool break_check = false;
  bool data_types_ok = false;
  std::uint8_t data_types_field_version = 0;
  std::string user;
  std::vector<std::string> phase_two_keys;
  bool password_ok = false;
  std::string password_read;  // what AUTH_PASSWORD decrypted to with the fake's keys
  bool speedy_ok = false;
  bool logged_on = false;
  bool logged_off = false;
  std::uint8_t next_function = 0;  // function code of the first call after the logon
  std::vector<SeenExecute> executes;
  std::vector<std::uint64_t> fetches;  // cursor ids of fetch calls
  std::vector<std::uint64_t> closed_cursors;  // ids the client closed, in order
  std::vector<unsigned> piggyback_sequences;  // the sequence number of each close-cursor call
  std::size_t most_open_cursors = 0;
  bool overlap = false;  // a request arrived before the previous one was answered
  std::string failure;  // where the fake gave up
  Bytes received;       // every byte the client sent
};

// A listener on 127.0.0.1 with an ephemeral port that serves each connection on a thread of
// its own, until destroyed.
class FakeListener {
 public:
  explicit FakeListener(Script script);
  ~FakeListener();
  std::uint16_t port() const { return port_; }
  // Waits (up to 5 s) until `sessions` connections have ended.
  std::vector<Seen> seen(std::size_t sessions = 1) const;

 private:
  void serve();
  void session(int fd);

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<int> open_fds_;
  std::vector<std::thread> sessions_;
  std::thread thread_;
};

}  // namespace fake_oracle
