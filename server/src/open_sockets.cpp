/*
 * Tracks open sockets by session token so they can be closed when a session ends or the app locks.
 * add registers a closer and returns an Entry that removes the registration when destroyed or
 * reassigned. An Entry holds only a weak reference, so one that outlives the registry does
 * nothing.
 */
#include "lumvex/server/open_sockets.hpp"

#include <vector>

namespace lumvex::server {

OpenSockets::Entry& OpenSockets::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    if (auto owner = owner_.lock()) owner->remove(id_);
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    // Clearing the source's owner keeps the moved-from Entry from removing the registration it
    // handed over.
    o.owner_.reset();
  }
  return *this;
}

OpenSockets::Entry::~Entry() {
  if (auto owner = owner_.lock()) owner->remove(id_);
}

OpenSockets::Entry OpenSockets::add(std::string token, Closer close) {
  std::lock_guard lk(mu_);
  const auto id = next_id_++;
  sockets_.emplace(id, Socket{std::move(token), std::move(close)});
  return Entry(weak_from_this(), id);
}

void OpenSockets::remove(std::uint64_t id) {
  std::lock_guard lk(mu_);
  sockets_.erase(id);
}

// Closers are copied under the lock and called after it is released, so a closer that reaches
// remove can take mu_ again.
void OpenSockets::close_session(std::string_view token) {
  std::vector<Closer> closing;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sockets_)
      if (s.token == token) closing.push_back(s.close);
  }
  for (auto& c : closing) c(SocketEnd::SessionEnded);
}

void OpenSockets::close_all() {
  std::vector<Closer> closing;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sockets_) closing.push_back(s.close);
  }
  for (auto& c : closing) c(SocketEnd::Locked);
}

std::size_t OpenSockets::size() const {
  std::lock_guard lk(mu_);
  return sockets_.size();
}

}  // namespace lumvex::server
