/*
 * Tests for MLMultiArray: wrapping a caller's block with explicit strides and a deallocator,
 * refusing bad layouts while still releasing the block, copying elements between arrays of
 * different layouts, and the float-to-half conversions.
 */
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/base/Error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

TEST(MLMultiArray, StridedAccessSkipsPaddingAndDeallocatorRunsOnce) {
  int freed = 0;
  auto* block = static_cast<float*>(std::calloc(64, sizeof(float)));
  {
    auto array = MLMultiArray::make(
        block, {1, 3, 1}, MLMultiArrayDataType::float32, {48, 16, 1},
        [&](void* p) {
          ++freed;
          std::free(p);
        },
        64);
    EXPECT_EQ(array->count(), 3);
    EXPECT_FALSE(array->isContiguous());
    // With strides {48, 16, 1}, flat index 2 is position (0, 2, 0), which lands at 2 * 16 = 32
    // floats into the block.
    array->setValue(2, 7.5);
    EXPECT_EQ(block[32], 7.5f);
    EXPECT_EQ(array->value(2), 7.5);
  }
  // Leaving the scope destroys the array, which must run the deallocator exactly once.
  EXPECT_EQ(freed, 1);
}

TEST(MLMultiArray, RefusedLayoutsReleaseTheBlock) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape, strides;
    std::int64_t capacity;
  } cases[] = {
      {"empty shape", {}, {}, 0},       {"rank mismatch", {2, 2}, {2}, 0},
      {"negative size", {-1}, {1}, 0},  {"zero stride", {2}, {0}, 0},
      {"beyond capacity", {4}, {2}, 4},
  };
  // Shape {4} with stride 2 reaches offset 6, past a capacity of 4; every refused layout must
  // still free the block once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int freed = 0;
    EXPECT_THROW(MLMultiArray::make(
                     std::malloc(64), c.shape, MLMultiArrayDataType::int32, c.strides,
                     [&](void* p) {
                       ++freed;
                       std::free(p);
                     },
                     c.capacity),
                 platform::Error);
    EXPECT_EQ(freed, 1);
  }
}

TEST(MLMultiArray, CopyHonoursBothLayoutsAndTypes) {
  auto source = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  for (int i = 0; i < 6; ++i) source->setValue(i, i + 1);
  auto* block = std::calloc(32, sizeof(float));
  auto padded = MLMultiArray::make(
      block, {2, 3}, MLMultiArrayDataType::float32, {16, 1}, [](void* p) { std::free(p); }, 32);
  platform::copyElements(*source, *padded);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(padded->value(i), i + 1);
  // Row 1 starts at stride 16, so element 3 (the value 4) sits at offset 16.
  EXPECT_EQ(padded->data<float>()[16], 4.0f);
  auto ints = MLMultiArray::make({6}, MLMultiArrayDataType::int32);
  EXPECT_THROW(platform::copyElements(*source, *ints), platform::Error);
}

TEST(MLMultiArray, HalfPrecisionRoundTrips) {
  // These include the largest finite half, the smallest normal half and the smallest subnormal
  // half.
  for (float v : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f}) {
    EXPECT_EQ(platform::halfToFloat(platform::floatToHalf(v)), v) << v;
  }
  // Values beyond the half range become positive infinity.
  EXPECT_EQ(platform::floatToHalf(1e6f), 0x7C00);
}

}  // namespace
