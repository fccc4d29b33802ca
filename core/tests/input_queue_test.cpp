/*
 * Exercises InputQueue, a capped byte buffer that is filled by append, or by writing into room
 * from prepare and then calling filled. It is read with fixed-width and length-sized calls. Reads
 * advance a cursor that commit makes final and rewind returns to the last commit. A read past the
 * held bytes returns zero or an empty span and sets a not-ok state that persists until rewind. The
 * tests cover byte order, the fail-and-retry cycle, the cap, direct reads, and storage bounds over
 * long streams.
 */
#include "lumvex/core/input_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lumvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool put(InputQueue& q, const Bytes& b) { return q.append(b); }

TEST(InputQueue, reads_fixed_fields_in_both_byte_orders) {
  struct Case {
    const char* name;
    std::uint64_t (*read)(InputQueue&);
    std::uint64_t want;
    std::size_t width;
  };
  const Case cases[] = {
      {"u8", [](InputQueue& q) -> std::uint64_t { return q.u8(); }, 0x01, 1},
      {"le16", [](InputQueue& q) -> std::uint64_t { return q.le16(); }, 0x0201, 2},
      {"be16", [](InputQueue& q) -> std::uint64_t { return q.be16(); }, 0x0102, 2},
      {"le32", [](InputQueue& q) -> std::uint64_t { return q.le32(); }, 0x04030201, 4},
      {"be32", [](InputQueue& q) -> std::uint64_t { return q.be32(); }, 0x01020304, 4},
      {"le64", [](InputQueue& q) -> std::uint64_t { return q.le64(); }, 0x0807060504030201, 8},
      {"be64", [](InputQueue& q) -> std::uint64_t { return q.be64(); }, 0x0102030405060708, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputQueue q(64);
    ASSERT_TRUE(put(q, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(c.read(q), c.want);
    EXPECT_TRUE(q.ok());
    EXPECT_EQ(q.available(), 8 - c.width);
    // One byte short: nothing moves and the read fails.
    InputQueue s(64);
    // Only width minus one bytes are given, so the read must fail and leave all of them unread.
    ASSERT_TRUE(s.append(std::span<const std::uint8_t>(Bytes{1, 2, 3, 4, 5, 6, 7, 8}).first(c.width - 1)));
    EXPECT_EQ(c.read(s), 0u);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.available(), c.width - 1);
  }
}

TEST(InputQueue, a_short_read_sticks_until_rewind_and_the_next_packet_continues) {
  InputQueue q(64);
  ASSERT_TRUE(put(q, {0xAA, 5, 0}));
  EXPECT_EQ(q.u8(), 0xAA);
  q.commit();
  std::uint16_t len = q.le16();
  auto body = q.take(len);
  EXPECT_FALSE(q.ok());
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(q.u8(), 0u) << "reads after a short one fail too";
  EXPECT_TRUE(q.take_some(10).empty());
  // wanted counts from the last commit: two length bytes plus the five they name, which is 7.
  EXPECT_EQ(q.wanted(), 7u) << "the length field and the five bytes it names";
  // Rewind returns the cursor to the commit made after 0xAA and clears the failure, so the length
  // is read again once more bytes arrive.
  q.rewind();
  EXPECT_TRUE(q.ok());
  EXPECT_EQ(q.wanted(), 7u);
  ASSERT_TRUE(put(q, {'h', 'e', 'l'}));
  ASSERT_TRUE(put(q, {'l', 'o', 0xBB}));
  len = q.le16();
  body = q.take(len);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(std::string(body.begin(), body.end()), "hello");
  q.commit();
  EXPECT_EQ(q.wanted(), 0u);
  EXPECT_EQ(q.u8(), 0xBB);
  // offset counts every byte read since the start: 1 + 2 + 5 + 1 = 9.
  EXPECT_EQ(q.offset(), 9u);
}

TEST(InputQueue, refuses_bytes_past_the_cap_before_growing) {
  InputQueue q(100);
  ASSERT_TRUE(put(q, Bytes(60, 1)));
  const auto before = q.capacity();
  // 60 + 41 exceeds the cap of 100, so the whole append is refused, with nothing partly stored and
  // no growth.
  EXPECT_FALSE(put(q, Bytes(41, 2)));
  EXPECT_EQ(q.held(), 60u);
  EXPECT_EQ(q.capacity(), before);
  EXPECT_EQ(q.prepare(1000).size(), 40u) << "direct reads are offered only the room left";
  q.filled(0);
  // Reading alone frees nothing; a commit does.
  q.skip(30);
  EXPECT_FALSE(put(q, Bytes(41, 2)));
  q.commit();
  // The commit drops the 30 read bytes, leaving 30 held, so 70 more fill the cap exactly.
  EXPECT_TRUE(put(q, Bytes(70, 3)));
  EXPECT_EQ(q.held(), 100u);
  EXPECT_TRUE(q.prepare(1).empty());
  EXPECT_FALSE(put(q, Bytes(1, 4)));
  // A cap lowered below what is held refuses everything until reads are committed.
  q.set_cap(50);
  EXPECT_FALSE(put(q, Bytes(1, 4)));
  EXPECT_TRUE(q.prepare(10).empty());
  q.skip(100);
  q.commit();
  // Once all 100 bytes are read and committed nothing is held, so 50 bytes fit the lowered cap.
  EXPECT_TRUE(put(q, Bytes(50, 5)));
}

TEST(InputQueue, prepared_room_takes_a_direct_read) {
  InputQueue q(1 << 16);
  ASSERT_TRUE(put(q, {9}));
  auto room = q.prepare(8);
  ASSERT_EQ(room.size(), 8u);
  room[0] = 0x34;
  room[1] = 0x12;
  // filled makes the two written bytes readable after the 9 already held; read little-endian they
  // form 0x1234.
  q.filled(2);
  EXPECT_EQ(q.u8(), 9u);
  EXPECT_EQ(q.le16(), 0x1234u);
  EXPECT_EQ(q.available(), 0u);
}

// A stream of length-prefixed messages cut at random points, read the way a protocol client
// reads it: every message comes out whole, and the storage stays within twice the cap however
// long the stream runs.
TEST(InputQueue, a_long_stream_in_random_pieces_stays_within_its_storage_bound) {
  std::mt19937 rng(7);
  Bytes stream;
  std::vector<Bytes> sent;
  while (stream.size() < (8u << 20)) {
    Bytes m(std::uniform_int_distribution<std::size_t>(0, 3000)(rng));
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    // Each message is prefixed by its length as two little-endian bytes.
    stream.push_back(static_cast<std::uint8_t>(m.size()));
    stream.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    stream.insert(stream.end(), m.begin(), m.end());
    sent.push_back(std::move(m));
  }
  const std::size_t cap = 8192;
  InputQueue q(cap);
  std::vector<Bytes> got;
  std::size_t at = 0, most = 0;
  while (at < stream.size()) {
    auto room = q.prepare(std::uniform_int_distribution<std::size_t>(1, 5000)(rng));
    // After the parse loop, what stays held is an incomplete message of at most 3001 bytes, so the
    // 8192 cap always leaves room.
    ASSERT_FALSE(room.empty()) << "a message never fills the cap";
    std::size_t n = std::min(room.size(), stream.size() - at);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    q.filled(n);
    at += n;
    for (;;) {
      std::uint16_t len = q.le16();
      auto body = q.take(len);
      // A short length or body fails the read; rewinding undoes the partial read so the message is
      // parsed again after the next fill.
      if (!q.ok()) {
        q.rewind();
        break;
      }
      got.emplace_back(body.begin(), body.end());
      q.commit();
    }
    most = std::max(most, q.capacity());
  }
  EXPECT_EQ(got, sent);
  EXPECT_LE(most, 2 * cap);
  EXPECT_EQ(q.offset(), stream.size());
}

// A value far larger than the cap passes through in pieces: each piece is taken once.
TEST(InputQueue, a_value_larger_than_the_cap_streams_through_in_pieces) {
  const std::size_t cap = 16384;
  InputQueue q(cap);
  std::uint64_t sum_in = 0, sum_out = 0, seen = 0;
  Bytes packet(4000);
  for (int i = 0; i < 4000; ++i) {
    // Each byte depends on the running sum, so the packets differ. Equal sums and the byte count
    // show each piece came out exactly once.
    for (auto& b : packet) sum_in += (b = static_cast<std::uint8_t>(i + sum_in));
    ASSERT_TRUE(q.append(packet));
    // Taking all held bytes and committing after each packet keeps only one 4000-byte packet held,
    // while 16,000,000 bytes pass through.
    auto piece = q.take_some(SIZE_MAX);
    for (auto b : piece) sum_out += b;
    seen += piece.size();
    q.commit();
  }
  EXPECT_EQ(seen, 4000u * 4000u);
  EXPECT_EQ(sum_out, sum_in);
  EXPECT_LE(q.capacity(), 2 * cap);
}

TEST(InputQueue, large_storage_is_given_back_once_empty) {
  InputQueue q(8u << 20);
  ASSERT_TRUE(put(q, Bytes(4u << 20, 1)));
  EXPECT_GE(q.capacity(), 4u << 20);
  q.skip(4u << 20);
  q.commit();
  // Committing the last held bytes releases the large storage, so capacity drops to 0.
  EXPECT_EQ(q.capacity(), 0u);
  ASSERT_TRUE(put(q, Bytes(3, 1)));
  q.clear();
  EXPECT_EQ(q.held(), 0u);
  // clear discards the 3 unread bytes, but offset still counts them, giving 4 MiB + 3.
  EXPECT_EQ(q.offset(), (4u << 20) + 3);
}

}  // namespace
}  // namespace lumvex
