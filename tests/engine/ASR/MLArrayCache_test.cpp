/*
 * Tests the pool that lends MLMultiArrays keyed by shape and data type. Returned arrays come back
 * last in, first out, with float ones zeroed and int32 ones untouched. Each key keeps at most its
 * share of the budget, divided over the keys present. Prewarm fills each key up to five, logs what
 * it does and skips shapes it cannot allocate.
 */
#include "engine/ASR/MLArrayCache.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
const auto f32 = MLMultiArrayDataType::float32;
const auto i32 = MLMultiArrayDataType::int32;

TEST(MLArrayCache, HandsBackTheLatestReturnedArrayZeroedWhenFloat) {
  testsupport::LogCapture capture;
  MLArrayCache pool;
  auto first = pool.getArray({1, 8}, f32);
  auto second = pool.getArray({1, 8}, f32);
  for (std::int64_t i = 0; i < 8; ++i) {
    first->setValue(i, 3);
    second->setValue(i, 4);
  }
  pool.returnArray(first);
  pool.returnArray(second);
  EXPECT_TRUE(
      capture.contains({"DEBUG", "MLArrayCache", "Returned array to cache for shape: [1, 8]"}));
  const auto out1 = pool.getArray({1, 8}, f32);
  const auto out2 = pool.getArray({1, 8}, f32);
  // Last in, first out: the array returned second is handed out first.
  EXPECT_EQ(out1, second);
  EXPECT_EQ(out2, first);
  for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(out1->value(i), 0);

  auto lengths = pool.getArray({1}, i32);
  lengths->setValue(0, 42);
  pool.returnArray(lengths);
  // The int32 array is handed back as it was returned, with its value 42 intact.
  EXPECT_EQ(pool.getArray({1}, i32)->value(0), 42);
}

TEST(MLArrayCache, KeepsAtMostItsShareOfTheBudgetPerKey) {
  testsupport::LogCapture capture;
  MLArrayCache pool(100);
  pool.prewarm({{{1, 16}, f32}, {{1}, i32}, {{2, 1, 640}, f32}});
  ASSERT_EQ(pool.cachedCount({1, 16}, f32), 5u);
  // The share of each of three keys is 100 / 3 = 33.
  for (int i = 0; i < 28; ++i) pool.returnArray(MLMultiArray::make({1, 16}, f32));
  // Five from prewarm plus 28 returns fill the share exactly: 5 + 28 = 33.
  EXPECT_EQ(pool.cachedCount({1, 16}, f32), 33u);
  capture.clear();
  // One more array over the share is dropped, and no log line is written.
  pool.returnArray(MLMultiArray::make({1, 16}, f32));
  EXPECT_EQ(pool.cachedCount({1, 16}, f32), 33u);
  EXPECT_TRUE(capture.messages("MLArrayCache").empty());

  // Once cleared, the first array back finds no keys: its share is the whole budget.
  pool.clear();
  EXPECT_TRUE(capture.contains({"INFO", "MLArrayCache", "Cache cleared"}));
  EXPECT_EQ(pool.keyCount(), 0u);
  pool.returnArray(MLMultiArray::make({1, 16}, f32));
  EXPECT_EQ(pool.keyCount(), 1u);
  EXPECT_EQ(pool.cachedCount({1, 16}, f32), 1u);
}

TEST(MLArrayCache, PrewarmMakesAShareOfAtMostFivePerPair) {
  struct Case {
    const char* name;
    std::int64_t budget;
    int pairs;
    bool samePair;
    std::size_t perPair;
  };
  // The share per pair is the smaller of five and budget over pairs: 100 / 1 gives 5 and 100 / 30
  // gives 3. The same pair twice makes one key of 5, and a budget of 0 keeps none.
  const Case cases[] = {
      {"one pair", 100, 1, false, 5},           {"thirty pairs", 100, 30, false, 3},
      {"the same pair twice", 100, 2, true, 5}, {"no budget", 0, 2, false, 0},
      {"no pairs", 100, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture capture;
    MLArrayCache pool(c.budget);
    std::vector<MLArrayCache::ShapeAndType> shapes;
    for (int i = 0; i < c.pairs; ++i) shapes.push_back({{1, c.samePair ? 1 : i + 1}, i32});
    pool.prewarm(shapes);
    EXPECT_EQ(
        capture.messages("MLArrayCache"),
        std::vector<std::string>{"Pre-warming cache with " + std::to_string(c.pairs) + " shapes"});
    for (const auto& [shape, type] : shapes) EXPECT_EQ(pool.cachedCount(shape, type), c.perPair);
    // Keys are made even when their list stays empty; a pool without budget keeps nothing.
    EXPECT_EQ(pool.keyCount(), c.samePair ? 1u : static_cast<std::size_t>(c.pairs));
    // A zero budget also refuses arrays returned later.
    pool.returnArray(MLMultiArray::make({1, 1}, i32));
    if (c.budget == 0) {
      EXPECT_EQ(pool.cachedCount({1, 1}, i32), 0u);
    }
  }
}

TEST(MLArrayCache, PrewarmSkipsAPairItCannotMake) {
  testsupport::LogCapture capture;
  MLArrayCache pool;
  // The -2 axis cannot be allocated; that pair is logged and skipped while the next pair is still
  // filled.
  pool.prewarm({{{1, -2}, f32}, {{1, 4}, f32}});
  EXPECT_EQ(pool.cachedCount({1, -2}, f32), 0u);
  EXPECT_EQ(pool.cachedCount({1, 4}, f32), 5u);
  const auto messages = capture.messages("MLArrayCache");
  ASSERT_EQ(messages.size(), 2u);
  // rfind from position 0 tests that the second message starts with this text; the first message
  // is the pre-warm line.
  EXPECT_EQ(messages[1].rfind("Failed to pre-warm shape [1, -2]: ANE memory allocation error: ", 0),
            0u)
      << messages[1];
}

}  // namespace
}  // namespace korvane
