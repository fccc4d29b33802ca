/*
 * Lets a test learn whether a given byte string was still present in heap memory as it was freed
 * through the global operator delete. A FreedSecretWatch installs a process-wide needle and arms
 * the check, each delete scans its block before freeing it, and found reports any hit. Under ASan
 * or TSan the replacement delete is not compiled and freed_memory_watch_available reports false.
 */
#include "freed_memory/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace lumvex::testing {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_found{false};
std::mutex g_mu;
std::string* g_needle = nullptr;  // set and cleared under g_mu, while disarmed

// Scans the block's whole usable size, which can exceed what was requested, so leftover bytes past
// the object also count.
void look_at(void* p) {
  if (!p || !g_armed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_mu);
  if (!g_needle || g_needle->empty()) return;
  const std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, g_needle->data(), g_needle->size())) g_found.store(true);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool freed_memory_watch_available() { return false; }
#else
bool freed_memory_watch_available() { return true; }
#endif

// The needle is installed and found is reset before arming, so a concurrent delete never sees an
// armed watch without its needle.
FreedSecretWatch::FreedSecretWatch(std::string needle) {
  auto* n = new std::string(std::move(needle));
  std::lock_guard lock(g_mu);
  g_needle = n;
  g_found.store(false);
  g_armed.store(true, std::memory_order_release);
}

// Disarming happens before the needle is deleted outside the lock, so that delete passes through
// look_at but returns early.
FreedSecretWatch::~FreedSecretWatch() {
  std::string* n = nullptr;
  {
    std::lock_guard lock(g_mu);
    g_armed.store(false, std::memory_order_release);
    n = g_needle;
    g_needle = nullptr;
  }
  delete n;
}

bool FreedSecretWatch::found() const { return g_found.load(); }

}  // namespace lumvex::testing

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// libstdc++'s operator new takes its memory from malloc, and its sized and array deletes end in
// this one.
void operator delete(void* p) noexcept {
  lumvex::testing::look_at(p);
  std::free(p);
}
// Forwards so that sized deletes are scanned too.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif
