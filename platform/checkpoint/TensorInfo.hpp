#pragma once
// A tensor of a checkpoint's state dict as its pickle describes it: a view of a storage
// (one zip entry of raw little-endian elements), with its shape, strides and offset counted
// in elements, as PyTorch's _rebuild_tensor_v2 takes them.
// Value types; the functions are pure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::checkpoint {

// From the storage type: FloatStorage, HalfStorage, BFloat16Storage, DoubleStorage,
// LongStorage, IntStorage.
enum class ElementType { float32, float16, bfloat16, float64, int64, int32 };

std::size_t elementSize(ElementType type);
// "float32", "float16", ...
std::string_view elementTypeName(ElementType type);

struct TensorInfo {
  std::string key;  // the state dict's key, e.g. "encoder.layers.0.conv.depthwise_conv.weight"
  ElementType type = ElementType::float32;
  std::vector<std::int64_t> shape;   // empty for a scalar
  std::vector<std::int64_t> stride;  // elements, one per axis
  std::int64_t storageOffset = 0;    // elements
  std::string storageKey;            // the storage's entry is <folder>/data/<storageKey>

  // The product of the shape (1 for a scalar); saturates at the largest int64.
  std::int64_t elementCount() const;
  // Whether the elements lie in row-major order, one after another, from the offset (axes of
  // size 1 may have any stride).
  bool rowMajor() const;

  friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
};

// The most axes a tensor may have.
constexpr std::size_t kMaxRank = 16;

// Checks that the tensor is a view inside a storage of `storageElements` elements: as many
// strides as axes, sizes and strides not negative, an element count that does not
// overflow and is no more than the storage holds, and every element (offset + Σ iₖ·strideₖ)
// inside the storage. Returns the element count. Throws CheckpointError saying which
// check failed.
std::int64_t checkView(const TensorInfo& tensor, std::int64_t storageElements);

}  // namespace platform::checkpoint
