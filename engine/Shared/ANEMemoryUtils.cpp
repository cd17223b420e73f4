/*
 * Allocates multi-array memory by first counting elements with the innermost dimension padded to
 * 16, checking every step for 64-bit overflow. It then rounds the byte count up to a multiple of
 * 64 and allocates that with 64-byte alignment. The strides given to the array come from the same
 * padded shape, so the layout and the block size agree. The block is released with free() by the
 * array's deleter.
 */
#include "engine/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvane {

namespace {

// Foundation's wording for an error that carries no text of its own.
std::string describeCase(ANEMemoryError::Case errorCase) {
  // The number is the case's enum value; invalidShape, for example, gives error 1.
  return "The operation couldn\u2019t be completed. (Korvane.ANEMemoryError error " +
         std::to_string(static_cast<int>(errorCase)) + ".)";
}

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) throw ANEMemoryError(ANEMemoryError::invalidShape);
  return product;
}

std::int64_t paddedInnermost(std::int64_t size) {
  // For example, 1 becomes 16, 1024 stays 1024, and 0 stays 0.
  if (size % ANEMemoryUtils::aneTileSize == 0) return size;
  return (size + ANEMemoryUtils::aneTileSize - 1) / ANEMemoryUtils::aneTileSize *
         ANEMemoryUtils::aneTileSize;
}

}  // namespace

ANEMemoryError::ANEMemoryError(Case errorCase)
    : platform::Error("Korvane.ANEMemoryError", static_cast<int>(errorCase),
                      describeCase(errorCase)),
      case_(errorCase) {}

namespace ANEMemoryUtils {

std::size_t getElementSize(platform::MLMultiArrayDataType dataType) {
  switch (dataType) {
    case platform::MLMultiArrayDataType::float16:
      return 2;
    case platform::MLMultiArrayDataType::float64:
      return 8;
    default:
      return 4;
  }
}

std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t product = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = product;
    // For [1, 1024, 1] the loop gives strides 1, then 16 (the padded 1), then 1024 × 16 = 16384.
    const std::int64_t size = i + 1 == shape.size() ? paddedInnermost(shape[i]) : shape[i];
    product *= size;
  }
  return strides;
}

std::shared_ptr<platform::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                           platform::MLMultiArrayDataType dataType,
                                                           bool zeroClear) {
  const auto elementSize = static_cast<std::int64_t>(getElementSize(dataType));
  // The layout's size is checked before any stride is computed from it.
  std::int64_t elements = shape.empty() ? 0 : 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    std::int64_t size = shape[i];
    // The upper bound keeps the rounding addition in paddedInnermost from overflowing.
    if (size < 0 || size > INT64_MAX - aneTileSize) {
      throw ANEMemoryError(ANEMemoryError::invalidShape);
    }
    if (i + 1 == shape.size()) size = paddedInnermost(size);
    elements = checkedMultiply(elements, size);
  }
  const std::int64_t bytes = checkedMultiply(elements, elementSize);
  // Leaves room for the rounding up to a multiple of 64 below.
  if (bytes > INT64_MAX - static_cast<std::int64_t>(aneAlignment)) {
    throw ANEMemoryError(ANEMemoryError::invalidShape);
  }
  const std::int64_t aligned = (bytes + 63) / 64 * 64;
  // For float16 [3]: 16 padded elements make 32 bytes, which are raised to the 64-byte minimum.
  const auto allocationSize = static_cast<std::size_t>(std::max<std::int64_t>(64, aligned));

  void* block = nullptr;
  if (posix_memalign(&block, aneAlignment, allocationSize) != 0 || block == nullptr) {
    throw ANEMemoryError(ANEMemoryError::allocationFailed);
  }
  if (zeroClear) std::memset(block, 0, allocationSize);
  // The capacity passed is the whole block counted in elements, padding and minimum included: 32
  // for the float16 [3] case.
  return platform::MLMultiArray::make(
      block, shape, dataType, calculateOptimalStrides(shape), [](void* p) { std::free(p); },
      static_cast<std::int64_t>(allocationSize) / elementSize);
}

}  // namespace ANEMemoryUtils

}  // namespace korvane
