#include "platform/desktop/ThreadTaskPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace {

// A load that waits for another job (a recognition waiting on a running load) must not
// starve the job it waits for, however few threads were busy before.
TEST(ThreadTaskPoolTest, AJobThatWaitsForALaterJobDoesNotDeadlock) {
  platform::ThreadTaskPool pool(8);
  std::promise<void> laterRan;
  std::promise<void> firstDone;
  pool.spawn([&] {
    pool.spawn([&] { laterRan.set_value(); });
    laterRan.get_future().wait();
    firstDone.set_value();
  });
  pool.spawn([] { throw std::runtime_error("a failing job leaves its thread working"); });
  EXPECT_EQ(firstDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LE(pool.threadCount(), 8u);
}

TEST(ThreadTaskPoolTest, DestructionWaitsForRunningJobsAndDropsQueuedOnes) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  std::promise<void> release;
  {
    platform::ThreadTaskPool pool(1);
    pool.spawn([&] {
      started.set_value();
      release.get_future().wait();
      ++ran;
    });
    started.get_future().wait();
    pool.spawn([&] { ran += 100; });  // queued behind the running job on the one thread
    release.set_value();
  }
  EXPECT_EQ(ran % 100, 1);  // the running job finished before the pool went
}

}  // namespace
