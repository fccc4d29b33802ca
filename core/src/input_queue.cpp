/*
 * Holds received bytes in one heap block so a parser can read integers and spans from them and
 * retry once a message is complete. Writers add bytes at end_ through append, or through prepare
 * followed by filled. Reads advance cursor_, commit makes cursor_ the new mark_, and rewind
 * returns cursor_ to that mark. reserve_tail slides or reallocates the live bytes to offset zero
 * and adds the bytes it drops to dropped_. A short read clears ok_ and records in wanted_ the
 * length past mark_ that it needed.
 */
#include "lumvex/core/input_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumvex {

namespace {
constexpr std::size_t kMinCapacity = 4096;
// Storage past this size is given back once the queue is empty.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
}  // namespace

InputQueue::InputQueue(std::size_t cap) : cap_(cap) {}

bool InputQueue::append(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > room()) return false;
  if (bytes.empty()) return true;
  reserve_tail(bytes.size());
  std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

std::span<std::uint8_t> InputQueue::prepare(std::size_t n) {
  n = std::min(n, room());
  if (n == 0) return {};
  reserve_tail(n);
  return {buf_.get() + end_, n};
}

void InputQueue::filled(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

void InputQueue::reserve_tail(std::size_t n) {
  if (capacity_ - end_ >= n) return;
  // Example: capacity 4096, mark_ 3000, end_ 4000 and n 500 give live 1000. Since 3000 >= 1000 and
  // 3096 >= 500, the bytes slide down and end_ becomes 1000.
  const std::size_t live = end_ - mark_;
  // Sliding the live bytes down costs no more than the bytes dropped since the last slide,
  // so it keeps reading linear; otherwise the storage doubles, up to twice the cap, where a
  // slide is always worth it.
  if (mark_ >= live && capacity_ - live >= n) {
    std::memmove(buf_.get(), buf_.get() + mark_, live);
  } else {
    std::size_t grown = std::max({capacity_ * 2, live + n, kMinCapacity});
    const std::size_t most = cap_ > SIZE_MAX / 2 ? SIZE_MAX : cap_ * 2;
    grown = std::max(std::min(grown, most), live + n);
    auto next = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (live) std::memcpy(next.get(), buf_.get() + mark_, live);
    buf_ = std::move(next);
    capacity_ = grown;
  }
  dropped_ += mark_;
  cursor_ -= mark_;
  end_ = live;
  mark_ = 0;
}

// Bytes combine from last to first, so 01 02 gives 0x0201 here and 0x0102 from read_be. A failed
// take gives 0.
std::uint64_t InputQueue::read_le(std::size_t n) {
  auto b = take(n);
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

std::uint64_t InputQueue::read_be(std::size_t n) {
  std::uint64_t v = 0;
  for (auto x : take(n)) v = (v << 8) | x;
  return v;
}

std::uint8_t InputQueue::u8() { return static_cast<std::uint8_t>(read_le(1)); }
std::uint16_t InputQueue::le16() { return static_cast<std::uint16_t>(read_le(2)); }
std::uint32_t InputQueue::le32() { return static_cast<std::uint32_t>(read_le(4)); }
std::uint64_t InputQueue::le64() { return read_le(8); }
std::uint16_t InputQueue::be16() { return static_cast<std::uint16_t>(read_be(2)); }
std::uint32_t InputQueue::be32() { return static_cast<std::uint32_t>(read_be(4)); }
std::uint64_t InputQueue::be64() { return read_be(8); }

std::span<const std::uint8_t> InputQueue::take(std::size_t n) {
  if (!has(n)) {
    if (ok_) {
      const std::size_t before = cursor_ - mark_;
      // Only the first shortfall since ok_ was last set is recorded, and the value saturates at
      // SIZE_MAX. For example, mark_ 0, cursor_ 6 and n 4 give wanted_ 10.
      wanted_ = n > SIZE_MAX - before ? SIZE_MAX : before + n;
    }
    ok_ = false;
    return {};
  }
  std::span<const std::uint8_t> v{buf_.get() + cursor_, n};
  cursor_ += n;
  return v;
}

std::span<const std::uint8_t> InputQueue::take_some(std::size_t n) {
  if (!ok_) return {};
  return take(std::min(n, available()));
}

std::span<const std::uint8_t> InputQueue::unread() const {
  if (available() == 0) return {};
  return {buf_.get() + cursor_, available()};
}

// Once every byte is consumed, the offsets return to zero without moving any data. A block larger
// than kKeepCapacity is then freed, so the next write allocates a new one.
void InputQueue::commit() {
  mark_ = cursor_;
  wanted_ = 0;
  if (mark_ != end_) return;
  dropped_ += end_;
  mark_ = cursor_ = end_ = 0;
  if (capacity_ > kKeepCapacity) {
    buf_.reset();
    capacity_ = 0;
  }
}

void InputQueue::rewind() {
  cursor_ = mark_;
  ok_ = true;
}

void InputQueue::clear() {
  cursor_ = end_;
  ok_ = true;
  commit();
}

}  // namespace lumvex
