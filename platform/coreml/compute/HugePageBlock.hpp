#pragma once
// A block of memory the runtime owns for as long as a model lives: its made constants, the
// values of the ops run at load, the packed copies of the file's weights, a prediction's
// arena. A block of at least 2 MiB is mapped on its own, aligned to 2 MiB, and the kernel
// is asked to back it with transparent huge pages (madvise MADV_HUGEPAGE, which kernels
// whose huge pages are in "madvise" mode honour): a first touch then fills 2 MiB at once
// rather than 4 KiB, which makes touching gigabytes of fresh memory many times faster, and
// the products read their weights with fewer TLB misses. Where the kernel declines the
// advice the block still serves, in small pages. A smaller block comes from the heap,
// where a huge page would only make it take more memory.
// Thread safety: as for a plain pointer; the block is released by its one owner.

#include <cstddef>
#include <cstdint>

namespace platform {

class HugePageBlock {
 public:
  HugePageBlock() noexcept = default;
  // At least `bytes` bytes (at least one), 64-byte aligned; an empty block when the memory
  // cannot be had.
  static HugePageBlock allocate(std::size_t bytes) noexcept;
  // The same, or throws platform::Error (domain "com.apple.CoreML") when the memory cannot
  // be had.
  static HugePageBlock require(std::size_t bytes);
  HugePageBlock(HugePageBlock&& other) noexcept;
  HugePageBlock& operator=(HugePageBlock&& other) noexcept;
  HugePageBlock(const HugePageBlock&) = delete;
  HugePageBlock& operator=(const HugePageBlock&) = delete;
  ~HugePageBlock();

  std::uint8_t* get() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // The alignment of every block, and of what the runtime places inside one.
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::size_t alignUp(std::size_t n) noexcept {
    return (n + kAlignment - 1) / kAlignment * kAlignment;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;  // bytes of its own mapping; 0 for a block from the heap
};

}  // namespace platform
