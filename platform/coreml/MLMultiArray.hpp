#pragma once
// A typed, strided N-dimensional array over one block of memory, shared by reference.
// An array either allocates its own contiguous block or wraps a block the caller hands
// over together with a deallocator, which runs exactly once when the last reference goes
// (also when construction is refused). Strides are in elements; element access by linear
// index walks the logical shape in row-major order and never touches padding.
// Thread safety: an array has no internal locking; concurrent reads are safe, writes
// must be ordered by the owner.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

// Element types. The raw values follow the desktop runtime's own numbering.
enum class MLMultiArrayDataType : std::int32_t {
  float16 = 0x10010,
  float32 = 0x10020,
  float64 = 0x10040,
  int32 = 0x20020,
};

// "Float16", "Float32", "Float64" or "Int32".
std::string_view describe(MLMultiArrayDataType type);
// Bytes per element of the type.
std::size_t byteSize(MLMultiArrayDataType type);

float halfToFloat(std::uint16_t bits);
std::uint16_t floatToHalf(float value);

class MLMultiArray {
 public:
  using Deallocator = std::function<void(void* bytes)>;

  // A new contiguous (row-major, unpadded) array, zero-filled. Throws platform::Error
  // (domain "com.apple.CoreML") for a negative dimension or a size that does not fit.
  static std::shared_ptr<MLMultiArray> make(std::vector<std::int64_t> shape,
                                            MLMultiArrayDataType dataType);

  // An array over caller memory. `strides` has one entry per dimension, in elements,
  // each at least 1. `capacityElements` is how many elements the block holds; 0 means
  // "exactly what the shape and strides reach". Throws platform::Error when the shape
  // is empty, ranks differ, a size or stride is invalid, or the layout reaches beyond
  // the capacity; the deallocator is then called at once.
  static std::shared_ptr<MLMultiArray> make(void* bytes, std::vector<std::int64_t> shape,
                                            MLMultiArrayDataType dataType,
                                            std::vector<std::int64_t> strides,
                                            Deallocator deallocator,
                                            std::int64_t capacityElements = 0);

  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
  MLMultiArrayDataType dataType() const noexcept { return dataType_; }
  // Number of logical elements: the product of the shape.
  std::int64_t count() const noexcept { return count_; }
  // Number of elements the block holds (at least the highest offset reached + 1).
  std::int64_t capacityElements() const noexcept { return capacity_; }
  void* dataPointer() const noexcept { return bytes_; }
  template <typename T>
  T* data() const noexcept {
    return static_cast<T*>(bytes_);
  }
  // True when the strides are the row-major strides of the shape (no padding).
  bool isContiguous() const noexcept;

  // Element offset (in elements from the block start) of a logical linear index.
  std::int64_t offsetOf(std::int64_t linearIndex) const noexcept;
  // Element value at a logical linear index, converted to double. Index must be < count().
  double value(std::int64_t linearIndex) const noexcept;
  void setValue(std::int64_t linearIndex, double value) noexcept;

  // Row-major strides of a shape without padding.
  static std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape);

 private:
  MLMultiArray(void* bytes, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides, Deallocator deallocator, std::int64_t count,
               std::int64_t capacity);

  void* bytes_;
  std::vector<std::int64_t> shape_;
  MLMultiArrayDataType dataType_;
  std::vector<std::int64_t> strides_;
  Deallocator deallocator_;
  std::int64_t count_;
  std::int64_t capacity_;
};

// Copies every logical element of `source` into `destination`, honouring both arrays'
// strides. Shapes must hold the same number of elements and the types must match;
// throws platform::Error otherwise. Safe when the two arrays share memory.
void copyElements(const MLMultiArray& source, MLMultiArray& destination);

}  // namespace platform
