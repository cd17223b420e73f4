#pragma once
// Counts every operator new of a benchmark program, so a benchmark can report how many
// allocations a hot loop makes. The replacement operators pair malloc with free.
// Include in exactly one source file of a program. The counter is atomic.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchsupport {
inline std::atomic<std::uint64_t> allocations{0};
}  // namespace benchsupport

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  benchsupport::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
