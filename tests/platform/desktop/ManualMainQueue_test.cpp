/*
 * Drives the fake main queue and the fake task pool, which run work only when the test asks. The
 * queue runs against a virtual clock that moves only inside advance. Each queue test records every
 * run's name and its clock time, then compares the whole list at once. The pool runs queued jobs
 * one at a time or all together on request.
 */
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/ManualTaskPool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::ManualMainQueue;
using platform::VirtualClock;

// One run: its name and the virtual time it ran at. The defaulted equality lets whole lists be
// compared.
struct Ran {
  std::string name;
  double at;
  friend bool operator==(const Ran&, const Ran&) = default;
};

class ManualMainQueueTest : public testing::Test {
 protected:
  VirtualClock clock;
  ManualMainQueue queue{clock};
  std::vector<Ran> runs;
  // The name is captured by value, and the clock is read when the work runs, not when it is
  // scheduled.
  std::function<void()> record(std::string name) {
    return [this, name] { runs.push_back({name, clock.uptime()}); };
  }
};

TEST_F(ManualMainQueueTest, RunsByDueTimeThenSchedulingOrderAtTheExactDueTime) {
  queue.asyncAfter(0.5, record("restore"));
  queue.asyncAfter(0.1, record("paste"));
  queue.async(record("now-1"));
  queue.asyncAfter(0.1, record("paste-2"));
  queue.async(record("now-2"));
  // The negative delay runs after now-2 rather than first, so it counts as due now, in scheduling
  // order.
  queue.asyncAfter(-3, record("negative delay"));

  // Only the three tasks due at time 0 run; the clock stays at 0.
  EXPECT_EQ(queue.runUntilIdle(), 3u);
  // The two 0.1 tasks run in scheduling order. Each records 0.1, so the clock stands at a task's
  // due time while it runs, then ends at 0.3.
  EXPECT_EQ(queue.advance(0.3), 2u);
  EXPECT_EQ(clock.uptime(), 0.3);
  EXPECT_EQ(queue.advance(0.3), 1u);
  EXPECT_EQ(runs, (std::vector<Ran>{{"now-1", 0},
                                    {"now-2", 0},
                                    {"negative delay", 0},
                                    {"paste", 0.1},
                                    {"paste-2", 0.1},
                                    {"restore", 0.5}}));
}

TEST_F(ManualMainQueueTest, WorkScheduledWhileRunningRunsInTheSameTurnOnlyWhenDue) {
  queue.asyncAfter(1.0, [&] {
    record("outer")();
    queue.async(record("follow-up"));
    queue.asyncAfter(0.05, record("later"));
  });
  // follow-up is due at 1.0 and runs in the same advance. later is due at 1.05, past the new time
  // of 1.0, so it waits.
  queue.advance(1.0);
  EXPECT_EQ(runs, (std::vector<Ran>{{"outer", 1.0}, {"follow-up", 1.0}}));
  EXPECT_EQ(queue.nextDueTime(), 1.05);
  queue.advance(1.0);
  EXPECT_EQ(runs.back(), (Ran{"later", 1.05}));
  EXPECT_EQ(clock.uptime(), 2.0);
}

// Ticks are compared with == against 0.3*(k+1). The 16th tick cancels at 4.8, well before 10, and
// nothing may stay pending.
TEST_F(ManualMainQueueTest, RepeatingTimerTicksAtExactMultiplesUntilCancelledFromInside) {
  int ticks = 0;
  // Declared before the assignment so that the callback can reach its own token by reference.
  platform::CancelToken timer;
  timer = queue.every(0.3, [&] {
    record("tick")();
    if (++ticks == 16) timer->cancel();
  });
  queue.advance(10);
  ASSERT_EQ(runs.size(), 16u);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(runs[k].at, 0.3 * (k + 1)) << k;
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(ManualMainQueueTest, CancelledAndThrowingWorkIsDroppedAndTheRestRuns) {
  auto token = queue.asyncAfter(0.2, record("cancelled"));
  queue.asyncAfter(0.1, [] { throw std::runtime_error("boom"); });
  queue.asyncAfter(0.3, record("kept"));
  // Cancelling twice must be harmless.
  token->cancel();
  token->cancel();
  queue.advance(1);
  EXPECT_EQ(runs, (std::vector<Ran>{{"kept", 0.3}}));
  EXPECT_EQ(queue.droppedExceptions(), 1u);
}

// The thread that built the queue is the main one. Work posted from another thread waits until the
// main thread runs the queue.
TEST_F(ManualMainQueueTest, OnlyTheCreatingThreadIsMainAndOtherThreadsMayPost) {
  bool otherIsMain = true;
  std::thread other([&] {
    otherIsMain = queue.onMainThread();
    queue.async(record("from another thread"));
  });
  other.join();
  EXPECT_TRUE(queue.onMainThread());
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(queue.runUntilIdle(), 1u);
}

// Job 1 spawns job 3 at the back of the queue. runAll then runs 2, the throwing job and 3, and
// counts all three. The exception is counted, not propagated.
TEST(ManualTaskPoolTest, RunsJobsFirstInFirstOutIncludingJobsSpawnedByJobs) {
  platform::ManualTaskPool pool;
  std::vector<int> order;
  pool.spawn([&] {
    order.push_back(1);
    pool.spawn([&] { order.push_back(3); });
  });
  pool.spawn([&] { order.push_back(2); });
  pool.spawn([] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(pool.runNext());
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(pool.runAll(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool.droppedExceptions(), 1u);
  EXPECT_FALSE(pool.runNext());
}

}  // namespace
