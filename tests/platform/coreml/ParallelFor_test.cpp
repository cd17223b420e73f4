// The runtime's thread pool: every part of a range runs once, and a process that ends
// right after its first ranges (its newest workers not yet started) still exits.

#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace {

TEST(ParallelFor, EveryItemRunsOnceAtEachThreadCount) {
  const int previous = platform::runtimeThreads();
  for (int threads : {1, 3, 4}) {
    platform::setRuntimeThreadCount(threads);
    for (std::int64_t count : {1, 7, 64, 1000}) {
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
      platform::parallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) seen[static_cast<std::size_t>(i)]++;
      });
      for (std::int64_t i = 0; i < count; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1)
            << threads << " threads, item " << i << " of " << count;
    }
  }
  platform::setRuntimeThreadCount(previous);
}

TEST(ParallelFor, AProcessEndsRightAfterItsFirstRanges) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 20; ++run) {
    EXPECT_EXIT(
        {
          alarm(20);  // a pool that waits for a worker that never started hangs at exit
          platform::setRuntimeThreadCount(4);
          std::atomic<std::int64_t> sum{0};
          for (int range = 0; range < 3; ++range) {
            platform::parallelFor(
                64, 1, [&](std::int64_t begin, std::int64_t end) { sum += end - begin; });
          }
          std::exit(sum == 3 * 64 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
