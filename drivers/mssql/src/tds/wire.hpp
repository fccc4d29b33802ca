#pragma once
// Byte-level MS-TDS pieces shared by the client and the test server: packet framing,
// PRELOGIN, LOGIN7, and a reader of whole messages that never reads past its input.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/input_queue.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::mssql::tds {

using Bytes = std::vector<std::uint8_t>;

enum PacketType : std::uint8_t {
  kSqlBatch = 0x01,
  kRpc = 0x03,
  kReply = 0x04,
  kAttention = 0x06,
  kFedAuthToken = 0x08,
  kLogin7 = 0x10,
  kSspi = 0x11,
  kPrelogin = 0x12,
};
inline constexpr std::uint8_t kStatusEom = 0x01;
inline constexpr std::uint8_t kStatusResetConnection = 0x08;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kTdsVersion74 = 0x74000004;
inline constexpr std::uint32_t kDefaultPacketSize = 4096;
// Largest packet either side accepts; the LOGIN7 maximum.
inline constexpr std::uint32_t kMaxPacketSize = 32767;

struct PacketHeader {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::uint16_t length = 0;
  std::uint16_t spid = 0;
  std::uint8_t packet_id = 0;
};
// Needs 8 bytes; nullopt when the length field is below the header size.
std::optional<PacketHeader> parse_header(std::span<const std::uint8_t> b);

// Splits a message into packets of at most packet_size bytes; `first_status` bits ride on
// the first packet only (RESETCONNECTION).
Bytes frame_message(std::uint8_t type, std::span<const std::uint8_t> payload, std::uint32_t packet_size,
                    std::uint8_t first_status = 0, std::uint8_t* packet_id = nullptr);

class Writer {
 public:
  Bytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void le16(std::uint16_t v);
  void le32(std::uint32_t v);
  void le64(std::uint64_t v);
  void be16(std::uint16_t v);
  void be32(std::uint32_t v);
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void utf16(std::string_view utf8);  // UTF-16LE code units
  // B_VARCHAR / US_VARCHAR: a length in characters, then UTF-16LE.
  void b_varchar(std::string_view utf8);
  void us_varchar(std::string_view utf8);
  void patch_le16(std::size_t at, std::uint16_t v);
  void patch_le32(std::size_t at, std::uint32_t v);
};

std::string utf16le_to_utf8(std::span<const std::uint8_t> b);

// A whole message in hand, read with the input queue's own reads: any read past the end
// marks the reader failed and yields 0.
class Reader : public InputQueue {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : InputQueue(b.size()) { (void)append(b); }
  std::size_t pos() const { return static_cast<std::size_t>(offset()); }
  std::size_t left() const { return ok() ? available() : 0; }
  std::string utf16(std::size_t chars) { return utf16le_to_utf8(take(chars * 2)); }
  std::string b_varchar() { return utf16(u8()); }
  std::string us_varchar() { return utf16(le16()); }
  void fail() { skip(SIZE_MAX); }
};

// UTF-8 <-> UTF-16LE bytes; invalid input becomes U+FFFD.
Bytes utf8_to_utf16le(std::string_view s);

// UTF-16LE to UTF-8 for text that arrives in pieces: a byte or a high surrogate left at the
// end of one piece waits for the next.
class Utf16Decoder {
 public:
  void feed(std::span<const std::uint8_t> b, std::string& out);
  // What is left unpaired becomes U+FFFD.
  void finish(std::string& out);

 private:
  void unit(std::uint16_t u, std::string& out);
  std::uint16_t high_ = 0;
  std::uint8_t odd_ = 0;
  bool has_odd_ = false;
};

// Appends b, each byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> b);

// ---- PRELOGIN ----
enum class Encryption : std::uint8_t { Off = 0, On = 1, NotSupported = 2, Required = 3 };

struct Prelogin {
  std::uint32_t version = 0x0f000000;  // program version sent in VERSION
  std::uint16_t sub_build = 0;
  Encryption encryption = Encryption::Required;
  std::string instance;  // INSTOPT, without its NUL
  std::optional<std::uint32_t> thread_id;
  std::optional<std::uint8_t> mars;
  std::optional<std::uint8_t> fedauth_required;
  std::optional<Bytes> nonce;
};
Bytes encode_prelogin(const Prelogin& p);
// nullopt on a malformed option table.
std::optional<Prelogin> decode_prelogin(std::span<const std::uint8_t> payload);

// ---- LOGIN7 ----
struct Login7 {
  std::uint32_t tds_version = kTdsVersion74;
  std::uint32_t packet_size = kDefaultPacketSize;
  std::uint32_t client_prog_version = 0x07000000;
  std::uint32_t client_pid = 0;
  std::uint32_t connection_id = 0;
  std::uint8_t flags1 = 0xE0;  // USE_DB_ON, INIT_DB_FATAL, SET_LANG_ON
  std::uint8_t flags2 = 0x03;  // INIT_LANG_FATAL, ODBC_ON
  std::uint8_t type_flags = 0;
  std::uint8_t flags3 = 0;
  std::int32_t timezone = 0;
  std::uint32_t lcid = 0x409;
  std::string hostname;
  std::string username;
  SecretString password;
  std::string app_name;
  std::string server_name;
  std::string library_name;
  std::string language;
  std::string database;
  Bytes client_id = Bytes(6, 0);
  Bytes sspi;
  // FEDAUTH feature extension, security-token form.
  std::optional<SecretString> fedauth_token;
  bool fedauth_echo = false;
  ~Login7();
};
inline constexpr std::uint8_t kFlags2IntegratedSecurity = 0x80;
inline constexpr std::uint8_t kFlags3Extension = 0x10;
inline constexpr std::uint8_t kFeatureFedAuth = 0x02;
inline constexpr std::uint8_t kFeatureTerminator = 0xFF;

// The record; the caller wipes it after sending (it holds the scrambled password).
Bytes encode_login7(const Login7& l);
std::optional<Login7> decode_login7(std::span<const std::uint8_t> payload);
void scramble_password(std::span<std::uint8_t> utf16);
void unscramble_password(std::span<std::uint8_t> utf16);

// ALL_HEADERS with the transaction descriptor header (outstanding request count 1).
void write_all_headers(Writer& w, std::uint64_t transaction_descriptor);
// Reads ALL_HEADERS at the front of a batch or RPC; the descriptor when present.
std::optional<std::uint64_t> read_all_headers(Reader& r);

}  // namespace lumvex::mssql::tds
