#include "platform/coreml/compute/HugePageBlock.hpp"

#include "platform/base/Error.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <utility>

namespace platform {

HugePageBlock HugePageBlock::allocate(std::size_t bytes) noexcept {
  HugePageBlock block;
  if (bytes < kHugePage) {
    // Rounds up to a multiple of 64, as aligned_alloc wants a size that is a multiple of the
    // alignment; a request for 0 bytes gets 64.
    const std::size_t size = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    block.data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, size));
    return block;
  }
  // Keeps the rounding and the extra huge page below from overflowing size_t.
  if (bytes > SIZE_MAX - 2 * kHugePage) return block;
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Mapped one huge page longer than needed, then trimmed at both ends to an aligned block.
  void* mapping = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return block;
  auto* start = static_cast<std::uint8_t*>(mapping);
  // Distance from the mapping's start to the next 2 MiB boundary. If the mapping starts 0.5 MiB
  // past one, head is 1.5 MiB and the tail trimmed is the remaining 0.5 MiB.
  const std::size_t head =
      (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  auto* aligned = start + head;
  if (head > 0) ::munmap(start, head);
  ::munmap(aligned + length, kHugePage - head);
  // Declined (a kernel without transparent huge pages): the block serves in small pages.
  ::madvise(aligned, length, MADV_HUGEPAGE);
  block.data_ = aligned;
  block.mapped_ = length;
  return block;
}

HugePageBlock HugePageBlock::require(std::size_t bytes) {
  auto block = allocate(bytes);
  if (!block) {
    throw Error("com.apple.CoreML", 0, "out of memory for " + std::to_string(bytes) + " bytes");
  }
  return block;
}

HugePageBlock::HugePageBlock(HugePageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

HugePageBlock& HugePageBlock::operator=(HugePageBlock&& other) noexcept {
  if (this != &other) {
    // old takes over the block held so far and releases it when it goes out of scope.
    HugePageBlock old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

HugePageBlock::~HugePageBlock() {
  // A moved-from or failed block has mapped_ 0 and a null data_, which free accepts.
  if (mapped_ > 0) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
}

}  // namespace platform
