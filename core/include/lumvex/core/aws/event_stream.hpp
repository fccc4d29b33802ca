#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The binary event-stream framing of AWS streaming answers: a prelude of two big-endian
// lengths with its CRC32, typed headers, the payload and a CRC32 over the whole frame.
namespace lumvex::aws {

enum class EventHeaderType : std::uint8_t {
  BoolTrue = 0, BoolFalse = 1, Byte = 2, Short = 3, Integer = 4, Long = 5,
  Bytes = 6, String = 7, Timestamp = 8, Uuid = 9,
};

struct EventHeader {
  std::string name;
  EventHeaderType type = EventHeaderType::String;
  std::int64_t number = 0;  // bool, byte, short, integer, long, timestamp (ms)
  std::string bytes;        // bytes, string, uuid (16 raw bytes)
};

struct EventMessage {
  std::vector<EventHeader> headers;
  std::string payload;
  // The text of a string header; empty when absent or of another type.
  std::string_view header_text(std::string_view name) const;
};

inline constexpr std::size_t kMaxEventFrameBytes = 16u << 20;
inline constexpr std::size_t kMaxEventHeaderBytes = 128u << 10;

// Feeds bytes as they arrive and hands out whole frames. Holds at most one frame and
// the start of the next.
class EventStreamDecoder {
 public:
  void feed(std::string_view bytes);
  // The next whole frame, none while one is incomplete; an error for a bad length, CRC or
  // header, after which the decoder stays failed.
  std::expected<std::optional<EventMessage>, std::string> next();
  // Bytes of an incomplete frame still held (a stream that ends here was cut short).
  std::size_t pending() const noexcept { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::string failed_;
};

// One frame, as a server writes it.
std::string encode_event_message(const EventMessage& m);

}  // namespace lumvex::aws
