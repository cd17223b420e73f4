#pragma once
// The element type and shape of one value of a model graph, with the size rules every
// part of the runtime shares (extents at least 1, at most 2^31 - 1 elements).
// Thread safety: a value type.

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TensorType {
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  std::vector<std::int64_t> shape;

  // Product of the extents (1 for a scalar).
  std::int64_t count() const noexcept;
  std::size_t byteCount() const noexcept {
    return static_cast<std::size_t>(count()) * byteSize(dataType);
  }

  friend bool operator==(const TensorType&, const TensorType&) = default;
};

// The most elements one value may hold; BLAS counts are 32-bit.
inline constexpr std::int64_t kMaxTensorElements = 2147483647;
inline constexpr std::size_t kMaxRank = 8;

// "[2, 3]" for a shape, "Float32 [2, 3]" for a type.
std::string shapeText(const std::vector<std::int64_t>& shape);
std::string typeText(const TensorType& type);

// True when two shapes are equal once their extents of 1 are dropped: [1, 1, 1] and
// [1] agree, [1, 640] and [640, 2] do not. Output backings must agree with the output.
bool sameExtents(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// Empty when the shape is valid (rank <= 8, every extent >= 1, element count within
// kMaxTensorElements), else the reason it is not.
std::string shapeProblem(const std::vector<std::int64_t>& shape);

// The numbering of element types in model files: 1 float32, 2 float16, 3 float64, 4 int32.
std::uint8_t fileTypeCode(MLMultiArrayDataType type) noexcept;
// False for a code that names no type.
bool typeFromFileCode(std::int64_t code, MLMultiArrayDataType& type) noexcept;

}  // namespace platform
