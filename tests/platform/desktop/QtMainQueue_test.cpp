/*
 * Checks that QtMainQueue runs work only later, from the Qt event loop. Immediate work runs in
 * posting order before delayed work, and a job that throws is dropped without stopping the rest.
 * Work posted from another thread runs on the main thread, and cancelling stops delayed and
 * repeating work, even when done from inside a tick.
 */
#include "platform/desktop/qt/QtMainQueue.hpp"
#include "tests/support/QtEventLoopWait.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "dictello-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

TEST(QtMainQueueTest, RunsWorkOnTheMainThreadInOrderAndDropsCancelledWork) {
  application();
  platform::QtMainQueue queue;
  std::vector<std::string> order;
  queue.asyncAfter(0.05, [&] { order.push_back("after 0.05 s"); });
  // Due at 0.01 s, this would run before the 0.05 s job unless the cancel below holds.
  auto cancelled = queue.asyncAfter(0.01, [&] { order.push_back("cancelled"); });
  queue.async([&] { order.push_back("now 1"); });
  queue.async([] { throw std::runtime_error("dropped, not fatal"); });
  queue.async([&] { order.push_back("now 2"); });
  std::atomic<bool> fromWorkerOnMain{false};
  std::thread worker([&] { queue.async([&] { fromWorkerOnMain = queue.onMainThread(); }); });
  worker.join();
  cancelled->cancel();
  EXPECT_TRUE(queue.onMainThread());
  EXPECT_TRUE(order.empty());  // nothing runs inside the call

  ASSERT_TRUE(testsupport::runEventsUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"now 1", "now 2", "after 0.05 s"}));
  EXPECT_TRUE(fromWorkerOnMain);
}

TEST(QtMainQueueTest, ARepeatingTimerTicksUntilCancelledFromInside) {
  application();
  platform::QtMainQueue queue;
  int ticks = 0;
  platform::CancelToken timer;
  timer = queue.every(0.01, [&] {
    if (++ticks == 3) timer->cancel();
  });
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return ticks >= 3; }));
  bool later = false;
  // A 0.05 s wait leaves room for several more 0.01 s ticks, so a count still at 3 shows the timer
  // stopped.
  queue.asyncAfter(0.05, [&] { later = true; });
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return later; }));
  EXPECT_EQ(ticks, 3);
}

}  // namespace
