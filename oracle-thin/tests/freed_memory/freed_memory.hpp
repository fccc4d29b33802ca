#pragma once
// Watches what the program hands back to the heap through operator delete: a secret that
// shows up in a freed block was released without being cleansed first.
#include <string>

namespace lumvex::testing {

// False where the heap belongs to a sanitizer, which keeps its own operator delete.
bool freed_memory_watch_available();

// While one lives, every block freed through operator delete is searched for the needle.
class FreedSecretWatch {
 public:
  explicit FreedSecretWatch(std::string needle);
  ~FreedSecretWatch();
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;
  // Whether a freed block held the needle so far.
  bool found() const;
};

}  // namespace lumvex::testing
