/*
 * ObservableUserDefaults wraps a store and a main queue. A write reaches the store at once, and
 * each observer of that key is called later, on the main queue, where it reads whatever is stored
 * then. The tests drive the fake queue by hand to see exactly when notifications run and whether
 * cancelled or orphaned ones stay silent.
 */
#include "platform/desktop/ObservableUserDefaults.hpp"

#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Members are built in declaration order: the clock before the queue that reads it, and both
// before the decorator.
struct ObservableUserDefaultsTest : ::testing::Test {
  VirtualClock clock;
  ManualMainQueue mainQueue{clock};
  InMemoryUserDefaults store;
  ObservableUserDefaults defaults{store, mainQueue};
};

TEST_F(ObservableUserDefaultsTest, ObserversOfAKeyHearOfEachWriteOnTheMainQueueAndReadTheNewValue) {
  std::vector<std::int64_t> seen;
  int otherKey = 0;
  auto token =
      defaults.observe("totalWords", [&] { seen.push_back(defaults.integer("totalWords")); });
  auto other = defaults.observe("hotkeyKeyCode", [&] { ++otherKey; });

  defaults.setInteger("totalWords", 4);
  EXPECT_TRUE(seen.empty()) << "observers run at the main queue's next turn, not inside the write";
  EXPECT_EQ(store.integer("totalWords"), 4) << "the write goes through at once";
  mainQueue.runUntilIdle();
  EXPECT_EQ(seen, std::vector<std::int64_t>{4});

  // Both notifications run after the remove, so each reads 0, not the 4 that was written.
  // Observers see the value at their turn.
  defaults.setInteger("totalWords", 4);  // an equal value is still a write
  defaults.remove("totalWords");
  mainQueue.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{4, 0, 0}));
  EXPECT_EQ(otherKey, 0);
}

// The cancel comes after the notification is posted, so cancellation must be checked when the
// posted work runs.
TEST_F(ObservableUserDefaultsTest, ACancelledObserverIsNotCalledEvenForAWriteAlreadyPosted) {
  int calls = 0;
  auto token = defaults.observe("hotkeyKeyCode", [&] { ++calls; });
  defaults.setInteger("hotkeyKeyCode", 56);
  token->cancel();
  mainQueue.runUntilIdle();
  EXPECT_EQ(calls, 0);
}

// The write happens on a worker thread, but the observer must run on the thread that made the
// queue.
TEST_F(ObservableUserDefaultsTest, WritesFromWorkerThreadsReachObserversOnTheMainQueue) {
  int calls = 0;
  auto token = defaults.observe("activeAsrModel", [&] {
    EXPECT_TRUE(mainQueue.onMainThread());
    ++calls;
  });
  std::thread worker([&] { defaults.setString("activeAsrModel", "parakeet-v3"); });
  worker.join();
  mainQueue.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(defaults.string("activeAsrModel"), "parakeet-v3");
}

// The decorator is destroyed with its notification still queued. Running the queue afterwards must
// not call the observer.
TEST(ObservableUserDefaults, WorkPostedBeforeTheDecoratorWentDoesNothing) {
  VirtualClock clock;
  ManualMainQueue mainQueue{clock};
  InMemoryUserDefaults store;
  int calls = 0;
  {
    ObservableUserDefaults defaults{store, mainQueue};
    auto token = defaults.observe("totalWords", [&] { ++calls; });
    defaults.setInteger("totalWords", 1);
  }
  mainQueue.runUntilIdle();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace platform
