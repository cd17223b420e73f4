/*
 * Tests ArrayAudioSampleSource's bounded copy. copySamples(destination, offset, count) writes only
 * the samples that exist in the requested range, and leaves every other place at the kUntouched
 * sentinel. A negative offset throws before anything is written. An empty vector and a null shared
 * pointer both give a source of zero samples, and a source built from a shared vector exposes that
 * same vector.
 */
#include "engine/Shared/StreamingAudioSampleSource.hpp"

#include "platform/base/Error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvane {
namespace {

// No source sample holds this value, so any place a copy writes shows up in the comparison.
constexpr float kUntouched = -1.0f;
// With offset 7 and count kMax, 7 + kMax exceeds int64, yet the copy must still stop after sample
// 9.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(ArrayAudioSampleSourceTest, CopiesWhatTheSourceHolds) {
  const ArrayAudioSampleSource source({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    const char* name;
    std::int64_t offset, count;
    std::vector<float> expected;  // the first five places of the destination
  } cases[] = {
      {"inside", 4, 3, {4, 5, 6, kUntouched, kUntouched}},
      {"shortened at the end", 8, 5, {8, 9, kUntouched, kUntouched, kUntouched}},
      {"at the end", 10, 5, {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}},
      {"zero count", 2, 0, {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}},
      {"negative count", 2, -1, {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}},
      {"huge count", 7, kMax, {7, 8, 9, kUntouched, kUntouched}},
      {"huge offset", kMax, kMax, {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}},
  };
  EXPECT_EQ(source.sampleCount(), 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> destination(5, kUntouched);
    // With offset 8 and count 5 on ten samples, only indices 8 and 9 exist, so only the first two
    // places change.
    source.copySamples(destination.data(), c.offset, c.count);
    EXPECT_EQ(destination, c.expected);
  }
}

TEST(ArrayAudioSampleSourceTest, NegativeOffsetIsAnErrorNotAShiftedRead) {
  const ArrayAudioSampleSource source({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::vector<float> destination(3, kUntouched);
  EXPECT_THROW(source.copySamples(destination.data(), -5, 3), platform::Error);
  EXPECT_EQ(destination, std::vector<float>(3, kUntouched));
}

TEST(ArrayAudioSampleSourceTest, EmptyAndSharedSources) {
  const ArrayAudioSampleSource empty(std::vector<float>{});
  float place = kUntouched;
  empty.copySamples(&place, 0, 1);
  EXPECT_EQ(empty.sampleCount(), 0);
  EXPECT_EQ(place, kUntouched);

  auto shared = std::make_shared<const std::vector<float>>(std::vector<float>{1.5f, 2.5f});
  const ArrayAudioSampleSource source(shared);
  // Equal addresses show that the source keeps the caller's vector rather than a copy.
  EXPECT_EQ(&source.samples(), shared.get());
  // A null shared pointer is accepted and counts as zero samples.
  EXPECT_EQ(ArrayAudioSampleSource(std::shared_ptr<const std::vector<float>>()).sampleCount(), 0);
}

}  // namespace
}  // namespace korvane
