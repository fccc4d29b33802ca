#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumvex {

// The server-side ids of one driver's open connections. A connection holds the token that
// track() gives; the id leaves the set when the connection (and so the token) goes.
class LiveIdSet : public std::enable_shared_from_this<LiveIdSet> {
 public:
  std::shared_ptr<void> track(std::string id) {
    {
      std::lock_guard lock(mutex_);
      ids_.push_back(id);
    }
    std::weak_ptr<LiveIdSet> self = weak_from_this();
    return std::shared_ptr<void>(nullptr, [self, id = std::move(id)](void*) {
      if (auto set = self.lock()) set->forget(id);
    });
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  void forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = ids_.begin(); it != ids_.end(); ++it)
      if (*it == id) {
        ids_.erase(it);
        return;
      }
  }
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

}  // namespace lumvex
