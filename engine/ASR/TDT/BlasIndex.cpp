/*
 * Checks a 64-bit value against the 32-bit limits: 2147483648 throws, while -1 passes unchanged.
 */
#include "engine/ASR/TDT/BlasIndex.hpp"

#include "engine/ASR/AsrTypes.hpp"

#include <limits>

namespace korvane {

std::int32_t makeBlasIndex(std::int64_t value, std::string_view label) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw ASRError::processingFailed(std::string(label) + " exceeds supported range");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace korvane
