#pragma once
// A main queue for tests, driven by hand over a VirtualClock: nothing runs until the test
// says so. Work runs in order of due time, and in scheduling order among equal due times;
// advancing time sets the clock to each piece of work's due time before running it, so
// every block sees the exact virtual time it was due at. A repeating timer ticks at
// start + k × interval exactly.
// The main thread is the thread that made the queue. Work may be scheduled from any
// thread; running it (runUntilIdle, advance) belongs to the main thread.
// Exceptions thrown by work are caught and counted (droppedExceptions).

#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

class ManualMainQueue final : public MainQueue {
 public:
  // clock: not owned; must outlive this.
  explicit ManualMainQueue(VirtualClock& clock);
  ~ManualMainQueue() override;
  ManualMainQueue(const ManualMainQueue&) = delete;
  ManualMainQueue& operator=(const ManualMainQueue&) = delete;

  void async(std::function<void()> work) override;
  CancelToken asyncAfter(double seconds, std::function<void()> work) override;
  CancelToken every(double intervalSeconds, std::function<void()> tick) override;
  bool onMainThread() const override;

  // Runs everything due at the current time, including work it schedules for now;
  // returns how many blocks ran.
  std::size_t runUntilIdle();
  // Moves time forward by `seconds`, running every block due on the way at its due time,
  // then everything due at the end. Returns how many blocks ran.
  std::size_t advance(double seconds);
  // The same, to an absolute uptime.
  std::size_t advanceTo(double uptime);
  // Runs every block, however far ahead (not repeating timers' later ticks: it stops when
  // only repeating work is left, or after `limit` blocks).
  std::size_t runAll(std::size_t limit = 100000);

  // The due time of the earliest pending block, or nothing when none is pending.
  std::optional<double> nextDueTime() const;
  std::size_t pendingCount() const;
  std::size_t droppedExceptions() const { return droppedExceptions_; }

 private:
  struct Entry;
  struct State;
  bool runOneDueAt(double limit);
  std::shared_ptr<Entry> schedule(double due, std::function<void()> work, double interval);

  VirtualClock& clock_;
  std::shared_ptr<State> state_;
  std::thread::id mainThread_;
  std::size_t droppedExceptions_ = 0;
};

}  // namespace platform
