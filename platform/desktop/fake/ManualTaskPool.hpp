#pragma once
// A task pool for tests: spawned jobs wait in a first-in-first-out list until the test
// runs them, on the test's own thread. Exceptions thrown by jobs are caught and counted.
// Thread safety: spawn may be called from any thread; the run operations from one.

#include "platform/desktop/TaskPool.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class ManualTaskPool final : public TaskPool {
 public:
  void spawn(std::function<void()> job) override;
  // Runs the oldest waiting job; false when none waits.
  bool runNext();
  // Runs jobs until none waits (jobs spawned meanwhile included); returns how many ran.
  std::size_t runAll();
  std::size_t pendingCount() const;
  std::size_t spawnedCount() const;
  std::size_t droppedExceptions() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t spawned_ = 0;                 // guarded by mutex_
  std::size_t dropped_ = 0;                 // guarded by mutex_
};

}  // namespace platform
