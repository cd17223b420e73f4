/*
 * Implements the size rules and text forms for TensorType: the element count, printable forms, a
 * shape comparison that ignores extents of 1, the validity check that graph values go through, and
 * the mapping between element types and file type codes.
 */
#include "platform/coreml/file/TensorType.hpp"

namespace platform {

// Nothing here checks for overflow; the result is in range only for shapes that pass shapeProblem.
std::int64_t TensorType::count() const noexcept {
  std::int64_t n = 1;
  for (auto extent : shape) n *= extent;
  return n;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::string typeText(const TensorType& type) {
  return std::string(describe(type.dataType)) + " " + shapeText(type.shape);
}

// [1, 640] vs [640, 2]: the 1 is skipped, 640 matches 640, then a runs out while b still holds 2,
// so the shapes differ.
bool sameExtents(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < a.size() && a[i] == 1) ++i;
    while (j < b.size() && b[j] == 1) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i++] != b[j++]) return false;
  }
}

std::string shapeProblem(const std::vector<std::int64_t>& shape) {
  if (shape.size() > kMaxRank) return "rank " + std::to_string(shape.size()) + " exceeds 8";
  std::int64_t count = 1;
  for (auto extent : shape) {
    if (extent < 1) return "extent " + std::to_string(extent) + " is below 1";
    // Dividing before multiplying keeps count from overflowing: 65536 * 65536 is refused before
    // the product is formed.
    if (extent > kMaxTensorElements || count > kMaxTensorElements / extent) {
      return "shape " + shapeText(shape) + " has too many elements";
    }
    count *= extent;
  }
  return {};
}

std::uint8_t fileTypeCode(MLMultiArrayDataType type) noexcept {
  switch (type) {
    case MLMultiArrayDataType::float32:
      return 1;
    case MLMultiArrayDataType::float16:
      return 2;
    case MLMultiArrayDataType::float64:
      return 3;
    case MLMultiArrayDataType::int32:
      return 4;
  }
  // 0 is returned for an unlisted type, and typeFromFileCode refuses that code.
  return 0;
}

bool typeFromFileCode(std::int64_t code, MLMultiArrayDataType& type) noexcept {
  switch (code) {
    case 1:
      type = MLMultiArrayDataType::float32;
      return true;
    case 2:
      type = MLMultiArrayDataType::float16;
      return true;
    case 3:
      type = MLMultiArrayDataType::float64;
      return true;
    case 4:
      type = MLMultiArrayDataType::int32;
      return true;
    default:
      return false;
  }
}

}  // namespace platform
