#pragma once
// Multi-arrays over memory the engine allocates itself, laid out for the accelerator: a
// block aligned to 64 bytes whose innermost rows are padded to a multiple of 16 elements,
// so that outer strides include the padding ([1, 1024, 1] has strides [16384, 16, 1]).
// The array owns its block and frees it when the last reference goes. Stateless; every
// function may run on any thread.

#include "platform/base/Error.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvane {

// A failure of the aligned allocator. Only allocationFailed is met on the recognizer's
// road; invalidShape refuses a negative dimension or a size that does not fit 64 bits.
class ANEMemoryError : public platform::Error {
 public:
  enum Case { allocationFailed, invalidShape, unsupportedDataType };

  explicit ANEMemoryError(Case errorCase);
  Case errorCase() const noexcept { return case_; }

 private:
  Case case_;
};

namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;
inline constexpr std::int64_t aneTileSize = 16;

// Bytes per element: float16 2, float64 8, everything else 4.
std::size_t getElementSize(platform::MLMultiArrayDataType dataType);

// Row-major strides in elements, innermost 1, where the innermost size counts as rounded
// up to a multiple of 16. An empty shape gives no strides.
std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);

// A new array of this shape and type over a fresh 64-byte aligned block of at least 64
// bytes, zero-filled when asked (padding included). Throws ANEMemoryError
// (allocationFailed, or invalidShape before allocating) or, unchanged, the multi-array's
// own error when it refuses the layout (an empty shape, for one).
std::shared_ptr<platform::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                           platform::MLMultiArrayDataType dataType,
                                                           bool zeroClear = true);

}  // namespace ANEMemoryUtils

}  // namespace korvane
