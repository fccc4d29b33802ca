#pragma once
#include <cstddef>

namespace lumvex {

// An answer at least this large is followed by a trim of the allocator's free memory.
inline constexpr std::size_t kHeapTrimAfterBytes = std::size_t{32} << 20;

// Called once a large answer has been freed: the allocator keeps freed pages of its heaps
// for reuse, so a result of hundreds of MiB would stay counted against the process long
// after it was sent. Gives them back to the system on the blocking pool (one trim at a
// time; calls meanwhile are dropped). Smaller amounts do nothing.
void return_freed_memory_after(std::size_t freed_bytes);

}  // namespace lumvex
