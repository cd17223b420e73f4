#include "platform/desktop/system/ThreadTaskPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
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

// Runs its action when the last copy goes: a job that holds one shows when the job itself
// is destroyed, run or not.
class OnLastCopy {
 public:
  explicit OnLastCopy(std::function<void()> action) : action_(std::move(action)) {}
  ~OnLastCopy() { action_(); }
  OnLastCopy(const OnLastCopy&) = delete;
  OnLastCopy& operator=(const OnLastCopy&) = delete;

 private:
  std::function<void()> action_;
};

TEST(ThreadTaskPoolTest, DestructionDropsQueuedJobsUnrunAndWaitsForRunningOnes) {
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> queuedDestroyed;
  std::atomic<bool> runningFinished{false};
  std::atomic<bool> queuedRan{false};
  auto pool = std::make_unique<platform::ThreadTaskPool>(1);
  pool->spawn([&] {
    started.set_value();
    release.get_future().wait();
    runningFinished = true;
  });
  started.get_future().wait();
  {
    auto marker = std::make_shared<OnLastCopy>([&] { queuedDestroyed.set_value(); });
    pool->spawn([&queuedRan, marker] { queuedRan = true; });  // behind the running job
  }

  std::thread destroyer([&] { pool.reset(); });
  // The queued job goes while the running one still runs, so it can never have run.
  const bool dropped =
      queuedDestroyed.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_FALSE(runningFinished);
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(dropped) << "the queued job was kept past the start of destruction";
  EXPECT_FALSE(queuedRan);
  EXPECT_TRUE(runningFinished);  // destruction waited for it
}

}  // namespace
