#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace lumvex::ai {

// Splits an event-stream body at byte 0x0A and decodes each complete line on its own, so
// a character split across reads arrives intact.
class SseLines {
 public:
  explicit SseLines(std::size_t max_line) : max_line_(max_line) {}

  void feed(std::string_view bytes) {
    // Drop consumed lines only now and then, so many short lines cost no repeated moves.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      buffer_.erase(0, start_);
      scan_from_ -= start_;
      start_ = 0;
    }
    buffer_.append(bytes);
  }

  // The next complete line, trimmed, valid until the next call; nothing when none is
  // complete. Sets overflow when an unfinished line grows past the cap.
  std::optional<std::string_view> next() {
    auto lf = buffer_.find('\n', scan_from_);
    if (lf == std::string::npos) {
      scan_from_ = buffer_.size();
      if (buffer_.size() - start_ > max_line_) overflow_ = true;
      return std::nullopt;
    }
    std::string_view raw = std::string_view(buffer_).substr(start_, lf - start_);
    if (raw.size() > max_line_) overflow_ = true;
    start_ = lf + 1;
    scan_from_ = start_;
    if (text::is_valid_utf8(raw)) return text::trim(raw);
    decoded_ = text::lossy_utf8(raw);
    return text::trim(decoded_);
  }

  bool overflow() const noexcept { return overflow_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::string decoded_;  // the last line, when it needed replacement characters
  std::size_t start_ = 0;  // where the unread text begins
  std::size_t scan_from_ = 0;
  bool overflow_ = false;
};

// "data: " payload of a line, or nothing for comments, other fields and "data:" without the space.
inline std::optional<std::string_view> sse_data(std::string_view line) {
  if (line.empty() || line.front() == ':') return std::nullopt;
  if (!line.starts_with("data: ")) return std::nullopt;
  return line.substr(6);
}

}  // namespace lumvex::ai
