/*
 * Gives element types their byte widths and names, and answers questions about a tensor's view of
 * its storage. It says how many elements a shape holds, whether those elements lie packed in
 * row-major order, and whether every element a view reaches falls inside a storage of a given
 * size. checkView is the gate: it throws on any shape, stride or offset that could address outside
 * the storage, and it returns an element count that callers can then rely on.
 */
#include "platform/checkpoint/TensorInfo.hpp"

#include "platform/checkpoint/CheckpointError.hpp"

#include <limits>

namespace platform::checkpoint {

std::size_t elementSize(ElementType type) {
  switch (type) {
    case ElementType::float16:
    case ElementType::bfloat16:
      return 2;
    case ElementType::float32:
    case ElementType::int32:
      return 4;
    case ElementType::float64:
    case ElementType::int64:
      return 8;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; 0 marks it
  // as having no known width.
  return 0;
}

std::string_view elementTypeName(ElementType type) {
  switch (type) {
    case ElementType::float32:
      return "float32";
    case ElementType::float16:
      return "float16";
    case ElementType::bfloat16:
      return "bfloat16";
    case ElementType::float64:
      return "float64";
    case ElementType::int64:
      return "int64";
    case ElementType::int32:
      return "int32";
  }
  return "unknown";
}

std::int64_t TensorInfo::elementCount() const {
  std::int64_t count = 1;
  for (const std::int64_t size : shape) {
    // Any empty or negative axis makes the product 0 at once, before a later huge axis could
    // overflow it.
    if (size <= 0) return 0;
    // On overflow the count saturates, so a caller comparing it against a limit still refuses it.
    if (__builtin_mul_overflow(count, size, &count))
      return std::numeric_limits<std::int64_t>::max();
  }
  return count;
}

bool TensorInfo::rowMajor() const {
  if (stride.size() != shape.size()) return false;
  std::int64_t expected = 1;
  // Walks from the last axis, where a packed stride is 1, multiplying the expected stride by each
  // size. Shape {2,3} with stride {3,1} checks 1 and then 3, and passes.
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    // An empty tensor has no elements to misplace, so any strides count as row-major.
    if (shape[axis] == 0) return true;
    if (shape[axis] != 1 && stride[axis] != expected) return false;
    if (__builtin_mul_overflow(expected, shape[axis], &expected)) return false;
  }
  return true;
}

std::int64_t checkView(const TensorInfo& tensor, std::int64_t storageElements) {
  const auto refuse = [&](const std::string& why) {
    throw CheckpointError(CheckpointError::Kind::malformed,
                          "The tensor " + quote(tensor.key) + " " + why);
  };
  const std::size_t rank = tensor.shape.size();
  if (rank > kMaxRank) {
    throw CheckpointError(CheckpointError::Kind::tooLarge,
                          "The tensor " + quote(tensor.key) + " has " + std::to_string(rank) +
                              " axes, more than " + std::to_string(kMaxRank));
  }
  if (tensor.stride.size() != rank) {
    refuse("has " + std::to_string(rank) + (rank == 1 ? " axis and " : " axes and ") +
           std::to_string(tensor.stride.size()) + " strides");
  }
  if (tensor.storageOffset < 0) refuse("has a negative storage offset");
  std::int64_t count = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (tensor.shape[axis] < 0) refuse("has a negative size on axis " + std::to_string(axis));
    if (tensor.stride[axis] < 0) refuse("has a negative stride on axis " + std::to_string(axis));
    if (__builtin_mul_overflow(count, tensor.shape[axis], &count)) {
      refuse("has an element count that overflows");
    }
  }
  // A view may not hold more elements than its storage: no broadcast (stride 0) or
  // overlapping view can make a small file stand for a huge tensor.
  if (count > storageElements) {
    refuse("has " + std::to_string(count) + " elements, more than the " +
           std::to_string(storageElements) + " of its storage " + quote(tensor.storageKey));
  }
  // An empty view reads nothing, so its offset may sit exactly at the storage's end (offset ==
  // storageElements) but not past it.
  if (count == 0) {
    if (tensor.storageOffset > storageElements) {
      refuse("has its storage offset " + std::to_string(tensor.storageOffset) +
             " past the end of its storage of " + std::to_string(storageElements) + " elements");
    }
    return 0;
  }
  // Strides are known to be non-negative here, so the farthest element is the one at index size−1
  // on every axis. Shape {2,3}, stride {3,1} and offset 4 reach 4 + 3 + 2 = 9, which needs a
  // storage of at least 10.
  std::int64_t last = tensor.storageOffset;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    std::int64_t reach = 0;
    if (__builtin_mul_overflow(tensor.shape[axis] - 1, tensor.stride[axis], &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      // An overflowing reach is taken as the largest int64, which the check below refuses.
      last = std::numeric_limits<std::int64_t>::max();
      break;
    }
  }
  if (last >= storageElements) {
    refuse("reaches element " + std::to_string(last) + " of its storage " +
           quote(tensor.storageKey) + ", which holds " + std::to_string(storageElements) +
           " (offset " + std::to_string(tensor.storageOffset) + ")");
  }
  return count;
}

}  // namespace platform::checkpoint
