#pragma once
// Bytes received from a peer and not yet used, read through a cursor. A parser reads at the
// cursor; when what it needs has not all arrived it rewinds to the mark and waits for the
// next packet, and once a piece is fully read it commits, which moves the mark up to the
// cursor so those bytes can be dropped. The bytes held from the mark on never pass the cap,
// and the cap is checked before the storage grows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lumvex {

class InputQueue {
 public:
  // `cap`: the most bytes held at once from the mark on.
  explicit InputQueue(std::size_t cap);
  InputQueue(InputQueue&&) noexcept = default;
  InputQueue& operator=(InputQueue&&) noexcept = default;

  // Appends received bytes; false, keeping nothing, when the held bytes would pass the cap.
  [[nodiscard]] bool append(std::span<const std::uint8_t> bytes);
  // Room at the end for a direct read of up to `n` bytes: shorter when the cap is near, empty
  // at the cap. Hand back how many were written with `filled`; nothing else may come between.
  std::span<std::uint8_t> prepare(std::size_t n);
  void filled(std::size_t n);

  std::size_t cap() const { return cap_; }
  // A new cap for later appends (a negotiated packet size); what is held already stays.
  void set_cap(std::size_t cap) { cap_ = cap; }
  // Bytes between the cursor and the end.
  std::size_t available() const { return end_ - cursor_; }
  // Bytes between the mark and the end (what counts against the cap).
  std::size_t held() const { return end_ - mark_; }
  // Bytes the cursor has passed since the queue was made: for sizing a message across commits.
  std::uint64_t offset() const { return dropped_ + cursor_; }
  // Storage in use, for tests of the memory bound.
  std::size_t capacity() const { return capacity_; }

  // Reads at the cursor. A read that does not fit moves nothing, yields 0 or an empty view and
  // makes `ok()` false; later reads fail too until `rewind()`, so a parser can read a group of
  // fields and check once.
  bool ok() const { return ok_; }
  // After a short read: how many bytes from the mark that read needed, so a parser can wait
  // until held() reaches it instead of trying again on every packet. Kept across rewind();
  // cleared by commit().
  std::size_t wanted() const { return wanted_; }
  bool has(std::size_t n) const { return ok_ && available() >= n; }
  std::uint8_t u8();
  std::uint16_t le16();
  std::uint32_t le32();
  std::uint64_t le64();
  std::uint16_t be16();
  std::uint32_t be32();
  std::uint64_t be64();
  // Views stay valid until the next append, prepare or clear.
  std::span<const std::uint8_t> take(std::size_t n);
  // Up to `n` bytes, as many as are there (possibly none); never fails.
  std::span<const std::uint8_t> take_some(std::size_t n);
  void skip(std::size_t n) { take(n); }
  // What is there past the cursor, without moving it.
  std::span<const std::uint8_t> unread() const;

  // The mark moves up to the cursor: what lies before it is done with.
  void commit();
  // The cursor goes back to the mark and reads work again.
  void rewind();
  // Drops everything held; large storage is given back.
  void clear();

 private:
  std::size_t room() const { return held() >= cap_ ? 0 : cap_ - held(); }
  std::uint64_t read_le(std::size_t n);
  std::uint64_t read_be(std::size_t n);
  // Makes room for `n` more bytes at the end (the caller has checked the cap).
  void reserve_tail(std::size_t n);

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t mark_ = 0;
  std::size_t cursor_ = 0;
  std::size_t end_ = 0;
  std::uint64_t dropped_ = 0;  // bytes moved out of the front of the storage
  std::size_t cap_;
  std::size_t wanted_ = 0;
  bool ok_ = true;
};

}  // namespace lumvex
