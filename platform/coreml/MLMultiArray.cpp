/*
 * Builds and reads N-dimensional arrays whose layout is a shape plus per-dimension strides in
 * elements. The owning make allocates a zeroed block and hands it to the wrapping make, so both
 * kinds of array pass the same rank, stride and capacity checks. Element access goes through
 * offsetOf, which maps a row-major linear index to a strided offset; float16 elements convert
 * through halfToFloat and floatToHalf. copyElements copies whole arrays, in bulk only when both
 * layouts are contiguous.
 */
#include "platform/coreml/MLMultiArray.hpp"

#include "platform/base/Error.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace platform {
namespace {

constexpr const char* kDomain = "com.apple.CoreML";

// Every refusal carries code 0 in this domain, so only the message tells the causes apart.
[[noreturn]] void refuse(const std::string& why) {
  throw Error(kDomain, 0, "Cannot create the multi-array: " + why);
}

// The product is stored in out even on overflow; callers trust out only when this returns false.
bool mulOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// A zero extent makes the count 0, e.g. {2,0,3} gives 0; an empty shape would give 1, so both make
// overloads reject it first.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (auto extent : shape) {
    if (extent < 0) refuse("negative dimension " + std::to_string(extent));
    if (mulOverflows(count, extent, count)) refuse("too many elements");
  }
  return count;
}

}  // namespace

// Reached for a raw value outside the four enumerators, which an enum class can still hold.
std::string_view describe(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return "Float16";
    case MLMultiArrayDataType::float32:
      return "Float32";
    case MLMultiArrayDataType::float64:
      return "Float64";
    case MLMultiArrayDataType::int32:
      return "Int32";
  }
  return "Unknown";
}

// float32, int32 and any other raw value take 4 bytes.
std::size_t byteSize(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return 2;
    case MLMultiArrayDataType::float64:
      return 8;
    default:
      return 4;
  }
}

// Widens an IEEE half (5 exponent bits, bias 15) to a float (bias 127); every half has an exactly
// equal float.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // For 0x0001 the mantissa is 1: ten shifts raise bit 10, leaving exponent 113 - 10 = 103,
      // i.e. 2^-24, its true value; the implicit bit is then masked off.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3FFu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // A normal half only rebiases its exponent by 112 and moves the mantissa to the top of the
    // float's 23 bits.
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Narrows to the nearest half, ties to even; too large becomes infinity, too small becomes signed
// zero.
std::uint16_t floatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0xFF) {  // inf or NaN
    // The dropped mantissa bits might hold a NaN's whole payload, so a fixed quiet bit keeps a NaN
    // from turning into infinity.
    return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
  }
  const int e = static_cast<int>(exponent) - 127 + 15;
  if (e >= 0x1F) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Values with e below -10 are under half the smallest subnormal and round to zero. Float 2^-24
    // has e = -9 and shift 23, giving half = 1.
    if (e < -10) return sign;
    // Subnormal halves have no implicit bit, so the float's is made explicit and shifted down with
    // the rest.
    mantissa |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // A round-up from the largest subnormal carries into bit 10 and yields the smallest normal
    // half.
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFu;
  // 0x1000 is half a unit of the 13 dropped bits; a carry out of the mantissa raises the exponent,
  // and from the largest finite half reaches 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

std::vector<std::int64_t> MLMultiArray::contiguousStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  std::int64_t running = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = running;
    // A zero extent counts as 1 so every stride stays at least 1, as the wrapping make demands:
    // {2,0,4} gives {4,4,1}, {2,3,4} gives {12,4,1}.
    running *= shape[i] > 0 ? shape[i] : 1;
  }
  return strides;
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType dataType) {
  if (shape.empty()) refuse("the shape is empty");
  const std::int64_t count = elementCount(shape);
  std::int64_t bytes = 0;
  if (mulOverflows(count, static_cast<std::int64_t>(byteSize(dataType)), bytes)) {
    refuse("too many bytes");
  }
  // A zero-element shape still asks for one byte, so the block is not null and the wrapping make
  // does not refuse it.
  void* block = std::calloc(static_cast<std::size_t>(bytes > 0 ? bytes : 1), 1);
  if (block == nullptr) refuse("out of memory");
  auto strides = contiguousStrides(shape);
  // For contiguous strides the element count equals the highest offset + 1 that the wrapping make
  // checks.
  return make(
      block, std::move(shape), dataType, std::move(strides), [](void* p) { std::free(p); },
      count > 0 ? count : 1);
}

// On any refusal the catch returns the block to the deallocator before rethrowing, so the caller
// never frees it.
std::shared_ptr<MLMultiArray> MLMultiArray::make(void* bytes, std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType dataType,
                                                 std::vector<std::int64_t> strides,
                                                 Deallocator deallocator,
                                                 std::int64_t capacityElements) {
  try {
    if (bytes == nullptr) refuse("no memory was given");
    if (shape.empty()) refuse("the shape is empty");
    if (shape.size() != strides.size()) refuse("the shape and strides differ in rank");
    const std::int64_t count = elementCount(shape);
    std::int64_t highest = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (strides[i] < 1) refuse("stride " + std::to_string(strides[i]) + " is not positive");
      std::int64_t reach = 0;
      // The highest offset is the sum of (extent - 1) * stride: shape {2,3}, strides {4,1} reach 4
      // + 2 = 6, so 7 elements are needed.
      if (shape[i] > 0 && (mulOverflows(shape[i] - 1, strides[i], reach) ||
                           __builtin_add_overflow(highest, reach, &highest))) {
        refuse("the layout is too large");
      }
    }
    const std::int64_t needed = count > 0 ? highest + 1 : 0;
    // 0 asks for exactly the reach, floored at 1 like the owning make.
    if (capacityElements == 0) capacityElements = needed > 0 ? needed : 1;
    if (capacityElements < needed) refuse("the layout reaches beyond the memory given");
    return std::shared_ptr<MLMultiArray>(
        new MLMultiArray(bytes, std::move(shape), dataType, std::move(strides),
                         std::move(deallocator), count, capacityElements));
  } catch (...) {
    if (deallocator && bytes != nullptr) deallocator(bytes);
    throw;
  }
}

MLMultiArray::MLMultiArray(void* bytes, std::vector<std::int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<std::int64_t> strides,
                           Deallocator deallocator, std::int64_t count, std::int64_t capacity)
    : bytes_(bytes),
      shape_(std::move(shape)),
      dataType_(dataType),
      strides_(std::move(strides)),
      deallocator_(std::move(deallocator)),
      count_(count),
      capacity_(capacity) {}

// Without a deallocator the caller keeps ownership of the block.
MLMultiArray::~MLMultiArray() {
  if (deallocator_) deallocator_(bytes_);
}

bool MLMultiArray::isContiguous() const noexcept {
  std::int64_t running = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    // An extent of 1 never moves an offset, so its stride is ignored: shape {2,1,3} with strides
    // {3,99,1} counts as contiguous.
    if (shape_[i] != 1 && strides_[i] != running) return false;
    running *= shape_[i];
  }
  return true;
}

// Peels indices innermost first: shape {2,3}, strides {4,1}, index 4 gives 4 % 3 = 1, then 1 % 2 =
// 1 times 4, so offset 5.
std::int64_t MLMultiArray::offsetOf(std::int64_t linearIndex) const noexcept {
  std::int64_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const std::int64_t extent = shape_[i];
    // An empty array has no elements; returning 0 avoids a division by zero.
    if (extent <= 0) return 0;
    offset += (linearIndex % extent) * strides_[i];
    linearIndex /= extent;
  }
  return offset;
}

double MLMultiArray::value(std::int64_t linearIndex) const noexcept {
  const std::int64_t at = offsetOf(linearIndex);
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      return halfToFloat(data<std::uint16_t>()[at]);
    case MLMultiArrayDataType::float32:
      return data<float>()[at];
    case MLMultiArrayDataType::float64:
      return data<double>()[at];
    case MLMultiArrayDataType::int32:
      return data<std::int32_t>()[at];
  }
  return 0;
}

// float16 rounds twice, first to float then to half; int32 truncates toward zero.
void MLMultiArray::setValue(std::int64_t linearIndex, double value) noexcept {
  const std::int64_t at = offsetOf(linearIndex);
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      data<std::uint16_t>()[at] = floatToHalf(static_cast<float>(value));
      break;
    case MLMultiArrayDataType::float32:
      data<float>()[at] = static_cast<float>(value);
      break;
    case MLMultiArrayDataType::float64:
      data<double>()[at] = value;
      break;
    case MLMultiArrayDataType::int32:
      data<std::int32_t>()[at] = static_cast<std::int32_t>(value);
      break;
  }
}

// Shapes may differ when counts agree, so a {2,3} array copies into a {6} one in row-major order.
void copyElements(const MLMultiArray& source, MLMultiArray& destination) {
  if (source.dataType() != destination.dataType()) {
    throw Error(kDomain, 0,
                std::string("Cannot copy ") + std::string(describe(source.dataType())) +
                    " elements into a " + std::string(describe(destination.dataType())) +
                    " multi-array");
  }
  if (source.count() != destination.count()) {
    throw Error(kDomain, 0,
                "Cannot copy " + std::to_string(source.count()) +
                    " elements into a multi-array of " + std::to_string(destination.count()));
  }
  if (&source == &destination) return;
  const std::size_t size = byteSize(source.dataType());
  const auto* from = static_cast<const unsigned char*>(source.dataPointer());
  auto* to = static_cast<unsigned char*>(destination.dataPointer());
  const std::int64_t n = source.count();
  // Contiguous layouts hold elements in the same order, so one memmove suffices, and memmove
  // tolerates overlapping blocks.
  if (source.isContiguous() && destination.isContiguous()) {
    std::memmove(to, from, static_cast<std::size_t>(n) * size);
    return;
  }
  // Strided and possibly overlapping: go through a contiguous scratch copy.
  std::vector<unsigned char> scratch(static_cast<std::size_t>(n) * size);
  // Every element is gathered before any is scattered, so a destination write cannot overwrite a
  // source element not yet read.
  for (std::int64_t i = 0; i < n; ++i) {
    std::memcpy(&scratch[static_cast<std::size_t>(i) * size],
                from + static_cast<std::size_t>(source.offsetOf(i)) * size, size);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    std::memcpy(to + static_cast<std::size_t>(destination.offsetOf(i)) * size,
                &scratch[static_cast<std::size_t>(i) * size], size);
  }
}

}  // namespace platform
