#pragma once
// The program's open WebSockets, each bound to the session that opened it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lumvex/server/app_state.hpp"

namespace lumvex::server {

enum class SocketEnd { Locked, SessionEnded };

class OpenSockets final : public SessionWatch, public std::enable_shared_from_this<OpenSockets> {
 public:
  // Ends one socket; called from any thread, it must not block.
  using Closer = std::function<void(SocketEnd)>;

  // Keeps the socket listed until it is dropped.
  class Entry {
   public:
    Entry() = default;
    Entry(std::weak_ptr<OpenSockets> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Entry(Entry&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) { o.owner_.reset(); }
    Entry& operator=(Entry&& o) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    std::weak_ptr<OpenSockets> owner_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<OpenSockets> make() { return std::shared_ptr<OpenSockets>(new OpenSockets()); }

  Entry add(std::string token, Closer close);
  void close_session(std::string_view token);
  void close_all();
  std::size_t size() const;

  // SessionWatch
  void program_locked() override { close_all(); }
  void session_ended(const std::string& token) override { close_session(token); }

 private:
  OpenSockets() = default;
  void remove(std::uint64_t id);

  struct Socket {
    std::string token;
    Closer close;
  };
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Socket> sockets_;
  friend class Entry;
};

}  // namespace lumvex::server
