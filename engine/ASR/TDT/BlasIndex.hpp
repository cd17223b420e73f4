#pragma once
// Narrowing of counts and strides to the 32-bit integers the BLAS copy routine takes.
// Stateless; safe from any thread.

#include <cstdint>
#include <string_view>

namespace korvane {

// The value as a 32-bit integer (negative values that fit come back unchanged). Throws
// ASRError::processingFailed(label + " exceeds supported range") when it does not fit.
std::int32_t makeBlasIndex(std::int64_t value, std::string_view label);

}  // namespace korvane
