#include "lumvex/core/aws/event_stream.hpp"

#include <zlib.h>

namespace lumvex::aws {
namespace {

std::uint32_t crc(std::string_view s) {
  return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::uint64_t be(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void put_be(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::expected<std::vector<EventHeader>, std::string> parse_headers(std::string_view h) {
  std::vector<EventHeader> out;
  std::size_t i = 0;
  auto need = [&](std::size_t n) { return h.size() - i >= n; };
  while (i < h.size()) {
    EventHeader e;
    std::size_t name_len = static_cast<unsigned char>(h[i++]);
    if (name_len == 0 || !need(name_len + 1)) return std::unexpected(std::string("bad header name"));
    e.name = std::string(h.substr(i, name_len));
    i += name_len;
    auto type = static_cast<std::uint8_t>(h[i++]);
    if (type > 9) return std::unexpected(std::string("unknown header type"));
    e.type = static_cast<EventHeaderType>(type);
    auto fixed = [&](std::size_t n) -> bool {
      if (!need(n)) return false;
      auto u = be(h, i, n);
      // Sign-extend the big-endian two's complement value.
      if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~((std::uint64_t{1} << (8 * n)) - 1);
      e.number = static_cast<std::int64_t>(u);
      i += n;
      return true;
    };
    bool ok = true;
    switch (e.type) {
      case EventHeaderType::BoolTrue: e.number = 1; break;
      case EventHeaderType::BoolFalse: e.number = 0; break;
      case EventHeaderType::Byte: ok = fixed(1); break;
      case EventHeaderType::Short: ok = fixed(2); break;
      case EventHeaderType::Integer: ok = fixed(4); break;
      case EventHeaderType::Long:
      case EventHeaderType::Timestamp: ok = fixed(8); break;
      case EventHeaderType::Uuid:
        ok = need(16);
        if (ok) e.bytes = std::string(h.substr(i, 16)), i += 16;
        break;
      case EventHeaderType::Bytes:
      case EventHeaderType::String: {
        if (!need(2)) { ok = false; break; }
        auto n = static_cast<std::size_t>(be(h, i, 2));
        i += 2;
        ok = need(n);
        if (ok) e.bytes = std::string(h.substr(i, n)), i += n;
        break;
      }
    }
    if (!ok) return std::unexpected(std::string("truncated header value"));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string_view EventMessage::header_text(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name && h.type == EventHeaderType::String) return h.bytes;
  return {};
}

void EventStreamDecoder::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16) && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::expected<std::optional<EventMessage>, std::string> EventStreamDecoder::next() {
  if (!failed_.empty()) return std::unexpected(failed_);
  auto fail = [this](std::string why) {
    failed_ = std::move(why);
    return std::unexpected(failed_);
  };
  std::string_view avail = std::string_view(buf_).substr(pos_);
  if (avail.size() < 12) return std::optional<EventMessage>();
  auto total = static_cast<std::size_t>(be(avail, 0, 4));
  auto header_len = static_cast<std::size_t>(be(avail, 4, 4));
  if (static_cast<std::uint32_t>(be(avail, 8, 4)) != crc(avail.substr(0, 8))) return fail("prelude CRC mismatch");
  if (total < 16 || total > kMaxEventFrameBytes) return fail("frame length out of bounds");
  if (header_len > kMaxEventHeaderBytes || header_len > total - 16) return fail("header length out of bounds");
  if (avail.size() < total) return std::optional<EventMessage>();
  std::string_view frame = avail.substr(0, total);
  if (static_cast<std::uint32_t>(be(frame, total - 4, 4)) != crc(frame.substr(0, total - 4)))
    return fail("message CRC mismatch");
  auto headers = parse_headers(frame.substr(12, header_len));
  if (!headers) return fail(headers.error());
  EventMessage m;
  m.headers = std::move(*headers);
  m.payload = std::string(frame.substr(12 + header_len, total - 16 - header_len));
  pos_ += total;
  return std::optional<EventMessage>(std::move(m));
}

std::string encode_event_message(const EventMessage& m) {
  std::string h;
  for (const auto& e : m.headers) {
    h += static_cast<char>(e.name.size());
    h += e.name;
    h += static_cast<char>(e.type);
    switch (e.type) {
      case EventHeaderType::BoolTrue:
      case EventHeaderType::BoolFalse: break;
      case EventHeaderType::Byte: put_be(h, static_cast<std::uint64_t>(e.number), 1); break;
      case EventHeaderType::Short: put_be(h, static_cast<std::uint64_t>(e.number), 2); break;
      case EventHeaderType::Integer: put_be(h, static_cast<std::uint64_t>(e.number), 4); break;
      case EventHeaderType::Long:
      case EventHeaderType::Timestamp: put_be(h, static_cast<std::uint64_t>(e.number), 8); break;
      case EventHeaderType::Uuid: h += e.bytes.substr(0, 16); break;
      case EventHeaderType::Bytes:
      case EventHeaderType::String:
        put_be(h, e.bytes.size(), 2);
        h += e.bytes;
        break;
    }
  }
  std::string out;
  std::size_t total = 16 + h.size() + m.payload.size();
  put_be(out, total, 4);
  put_be(out, h.size(), 4);
  put_be(out, crc(out), 4);
  out += h;
  out += m.payload;
  put_be(out, crc(out), 4);
  return out;
}

}  // namespace lumvex::aws
