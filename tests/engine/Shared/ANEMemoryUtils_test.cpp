/*
 * Tests ANEMemoryUtils' aligned arrays: their strides, a data start aligned to 64 bytes, the size
 * of the block and its zero clearing. They also check which shapes are refused, and with which
 * error. The last test checks ASRConstants' rounding of samples up to encoder frames.
 */
#include "engine/Shared/ANEMemoryUtils.hpp"
#include "engine/Shared/ASRConstants.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvane {
namespace {

using platform::MLMultiArrayDataType;

TEST(ANEMemoryUtilsTest, LayoutOfAlignedArrays) {
  // The table shows the innermost dimension padded up to a multiple of 16 elements and the block
  // rounded up to at least 64 bytes. For "half rows", 3 rows of 16 halves are 96 bytes, rounded to
  // 128. For "encoder step", 1024 × 16 floats are 65536 bytes.
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::vector<std::int64_t> strides;
    std::int64_t blockBytes;
  } cases[] = {
      {"one int", {1}, MLMultiArrayDataType::int32, {1}, 64},
      {"decoder state", {2, 1, 640}, MLMultiArrayDataType::float32, {640, 640, 1}, 5120},
      {"model pass", {1, 240000}, MLMultiArrayDataType::float32, {240000, 1}, 960000},
      {"encoder step", {1, 1024, 1}, MLMultiArrayDataType::float32, {16384, 16, 1}, 65536},
      {"half rows", {3, 10}, MLMultiArrayDataType::float16, {16, 1}, 128},
      {"doubles", {2, 3}, MLMultiArrayDataType::float64, {16, 1}, 256},
      {"zero rows", {0, 5}, MLMultiArrayDataType::float32, {16, 1}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, false);
    EXPECT_EQ(array->shape(), c.shape);
    EXPECT_EQ(array->strides(), c.strides);
    EXPECT_EQ(array->dataType(), c.type);
    // The data start must be a multiple of 64 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_EQ(array->capacityElements() * static_cast<std::int64_t>(platform::byteSize(c.type)),
              c.blockBytes);
  }
  // An empty shape still yields strides, only empty ones, even though allocating an empty shape
  // fails.
  EXPECT_TRUE(ANEMemoryUtils::calculateOptimalStrides({}).empty());
}

TEST(ANEMemoryUtilsTest, ZeroClearCoversPadding) {
  auto array = ANEMemoryUtils::createAlignedArray({3, 10}, MLMultiArrayDataType::float16);
  const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
  // All 128 bytes of the block are checked, including the columns 10 to 15 of each row and the
  // tail of the block.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(ANEMemoryUtilsTest, RefusedShapes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    // Overflow shows up at different steps: the element count (kMax / 2 × 4), the padding of the
    // innermost dimension (kMax − 3 rounded up to 16), or the byte count (kMax / 32 × 16 floats ×
    // 4 bytes). 2^46 × 16 floats is computed without overflow but cannot be allocated; that case
    // is left out under address or thread sanitizer.
    ANEMemoryError::Case expected;
  } cases[] = {
    {"negative dimension", {2, -1}, ANEMemoryError::invalidShape},
    {"elements overflow", {kMax / 2, 4}, ANEMemoryError::invalidShape},
    {"innermost padding overflows", {kMax - 3}, ANEMemoryError::invalidShape},
    {"bytes overflow", {kMax / 32, 16}, ANEMemoryError::invalidShape},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    {"more memory than the address space",
     {std::int64_t{1} << 46, 16},
     ANEMemoryError::allocationFailed},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ANEMemoryUtils::createAlignedArray(c.shape, MLMultiArrayDataType::float32, false);
      ADD_FAILURE() << "no error";
    } catch (const ANEMemoryError& e) {
      EXPECT_EQ(e.errorCase(), c.expected);
    }
  }
  // The runtime's own refusal passes through unchanged.
  try {
    ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32);
    ADD_FAILURE() << "no error";
  } catch (const ANEMemoryError&) {
    ADD_FAILURE() << "allocator error for the runtime's refusal";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.domain(), "com.apple.CoreML");
  }
}

TEST(ANEMemoryUtilsTest, EncoderFramesRoundUp) {
  struct Case {
    // Rounds up, to the next whole frame of 1280 samples, including for negatives: 1281 gives 2,
    // 240000 gives 188 (from 187.5), -1 gives 0 and -1281 gives -1.
    std::int64_t samples, frames;
  } cases[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}, {-1, 0}, {-1281, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames) << c.samples;
  }
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
}

}  // namespace
}  // namespace korvane
