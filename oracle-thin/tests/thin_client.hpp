#pragma once
// Drives the client's connect flow over a blocking loopback socket, for tests and benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "lumvex/oracle_thin/connect_flow.hpp"

namespace lumvex::oracle_thin::testing {

class BlockingSocket {
 public:
  explicit BlockingSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;  // small request packets must not wait for delayed acknowledgements
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BlockingSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  ThinResult<void> write(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t w = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return std::unexpected(ThinError::io("write failed"));
      off += std::size_t(w);
    }
    return {};
  }
  ThinResult<void> read_exact(std::uint8_t* p, std::size_t n) {
    while (n) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return std::unexpected(ThinError::io("end of stream"));
      p += r;
      n -= std::size_t(r);
    }
    return {};
  }
  ThinResult<SharedBytes> read_packet(bool large_sdu) {
    Bytes b(8);
    if (auto r = read_exact(b.data(), 8); !r) return std::unexpected(r.error());
    const std::uint32_t len = packet_length_from_header(b, large_sdu);
    if (len > 8) {
      b.resize(len);
      if (auto r = read_exact(b.data() + 8, len - 8); !r) return std::unexpected(r.error());
    }
    return std::make_shared<const Bytes>(std::move(b));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct Session {
  std::unique_ptr<BlockingSocket> socket;
  std::unique_ptr<ConnectFlow> flow;
};

inline ThinResult<Session> connect_and_logon(std::uint16_t port, ConnectParams params, HostFacts facts = {},
                                             RandomSource random = system_random_source()) {
  Session s{std::make_unique<BlockingSocket>(port),
            std::make_unique<ConnectFlow>(std::move(params), std::move(facts), std::move(random))};
  if (!s.socket->ok()) return std::unexpected(ThinError::io("connect failed"));
  auto step = s.flow->start();
  for (;;) {
    if (!step) return std::unexpected(step.error());
    for (const auto& b : step->send)
      if (auto w = s.socket->write(b); !w) return std::unexpected(w.error());
    if (step->done) return s;
    auto p = s.socket->read_packet(s.flow->large_sdu());
    if (!p) return std::unexpected(p.error());
    step = s.flow->on_packet(*p);
  }
}

// LOGOFF; true when the answer is a DATA packet carrying a call status.
inline bool logoff(Session& s) {
  if (!s.socket->write(write_logoff_message(3, s.flow->capabilities(), s.flow->large_sdu()))) return false;
  auto p = s.socket->read_packet(s.flow->large_sdu());
  return p && (*p)->size() >= 11 && (**p)[4] == 6 && (**p)[10] == 4;
}

}  // namespace lumvex::oracle_thin::testing
