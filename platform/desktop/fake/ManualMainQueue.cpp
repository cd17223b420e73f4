/*
 * Keeps scheduled blocks as shared entries in one list under a mutex, and runs them only when the
 * test drives the queue. runOneDueAt takes the earliest entry due by a limit, sets the clock to
 * its due time, runs it outside the lock and puts a repeating entry back; the other run operations
 * loop over it. Cancel tokens only mark an entry, which is removed at the next run.
 */
#include "platform/desktop/fake/ManualMainQueue.hpp"

#include "platform/desktop/OnceCancellable.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace platform {

struct ManualMainQueue::Entry {
  double due = 0;
  // Scheduling order, which breaks ties between equal due times.
  std::uint64_t sequence = 0;
  double interval = 0;  // 0: runs once
  double start = 0;     // repeating: ticks are due at start + k × interval
  std::uint64_t ticks = 0;
  std::function<void()> work;
  // Set by the cancel token without the mutex, and read outside it after a run, hence atomic.
  std::atomic<bool> cancelled{false};
};

struct ManualMainQueue::State {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> pending;  // guarded by mutex
  std::uint64_t nextSequence = 0;               // guarded by mutex
};

ManualMainQueue::ManualMainQueue(VirtualClock& clock)
    : clock_(clock), state_(std::make_shared<State>()), mainThread_(std::this_thread::get_id()) {}

ManualMainQueue::~ManualMainQueue() = default;

std::shared_ptr<ManualMainQueue::Entry> ManualMainQueue::schedule(double due,
                                                                  std::function<void()> work,
                                                                  double interval) {
  auto entry = std::make_shared<Entry>();
  entry->due = due;
  entry->interval = interval;
  entry->work = std::move(work);
  std::lock_guard lock(state_->mutex);
  entry->sequence = state_->nextSequence++;
  state_->pending.push_back(entry);
  return entry;
}

void ManualMainQueue::async(std::function<void()> work) {
  schedule(clock_.uptime(), std::move(work), 0);
}

CancelToken ManualMainQueue::asyncAfter(double seconds, std::function<void()> work) {
  auto entry = schedule(clock_.uptime() + std::max(seconds, 0.0), std::move(work), 0);
  // The token holds a weak reference, so cancelling after the entry has run and been dropped does
  // nothing.
  std::weak_ptr<Entry> weak = entry;
  return OnceCancellable::make([weak] {
    if (auto e = weak.lock()) e->cancelled = true;
  });
}

CancelToken ManualMainQueue::every(double intervalSeconds, std::function<void()> tick) {
  // A timer that never advances time would tick forever within one instant.
  const double interval = std::max(intervalSeconds, 1e-6);
  const double start = clock_.uptime();
  auto entry = schedule(start + interval, std::move(tick), interval);
  // Example: every(0.5) at uptime 2 gives start 2 and a first tick due at 2.5.
  entry->start = start;
  std::weak_ptr<Entry> weak = entry;
  return OnceCancellable::make([weak] {
    if (auto e = weak.lock()) e->cancelled = true;
  });
}

bool ManualMainQueue::onMainThread() const {
  return std::this_thread::get_id() == mainThread_;
}

bool ManualMainQueue::runOneDueAt(double limit) {
  std::shared_ptr<Entry> next;
  {
    std::lock_guard lock(state_->mutex);
    auto& pending = state_->pending;
    std::erase_if(pending, [](const auto& e) { return e->cancelled.load(); });
    auto earliest =
        std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
          return a->due < b->due || (a->due == b->due && a->sequence < b->sequence);
        });
    if (earliest == pending.end() || (*earliest)->due > limit) return false;
    next = *earliest;
    pending.erase(earliest);
  }
  // The clock never moves back, so work scheduled for an earlier time runs at the current time.
  clock_.setUptime(next->due);
  // An exception is counted and the queue goes on.
  try {
    next->work();
  } catch (...) {
    ++droppedExceptions_;
  }
  // A timer that cancelled itself while ticking is not put back.
  if (next->interval > 0 && !next->cancelled) {
    std::lock_guard lock(state_->mutex);
    ++next->ticks;
    // Computed from the start rather than added to the last due time, so rounding does not build
    // up: after the first tick above, ticks is 1 and the next tick is due at 2 + 2 × 0.5 = 3.
    next->due = next->start + static_cast<double>(next->ticks + 1) * next->interval;
    // A fresh sequence puts the tick after work already queued for the same time.
    next->sequence = state_->nextSequence++;
    state_->pending.push_back(next);
  }
  return true;
}

std::size_t ManualMainQueue::runUntilIdle() {
  std::size_t ran = 0;
  while (runOneDueAt(clock_.uptime())) ++ran;
  return ran;
}

std::size_t ManualMainQueue::advanceTo(double uptime) {
  std::size_t ran = 0;
  while (runOneDueAt(uptime)) ++ran;
  // The clock reaches the end time even when nothing was due there.
  clock_.setUptime(uptime);
  return ran + runUntilIdle();
}

std::size_t ManualMainQueue::advance(double seconds) {
  return advanceTo(clock_.uptime() + seconds);
}

std::size_t ManualMainQueue::runAll(std::size_t limit) {
  std::size_t ran = 0;
  while (ran < limit) {
    bool onlyRepeating = true;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& e : state_->pending) {
        if (!e->cancelled && e->interval == 0) onlyRepeating = false;
      }
    }
    // Stops when only repeating timers are left, since they would put themselves back forever; the
    // limit stops work that keeps scheduling one-shot work.
    if (onlyRepeating || !runOneDueAt(std::numeric_limits<double>::infinity())) break;
    ++ran;
  }
  return ran;
}

std::optional<double> ManualMainQueue::nextDueTime() const {
  std::lock_guard lock(state_->mutex);
  std::optional<double> earliest;
  for (const auto& e : state_->pending) {
    if (!e->cancelled && (!earliest || e->due < *earliest)) earliest = e->due;
  }
  return earliest;
}

std::size_t ManualMainQueue::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->pending.begin(), state_->pending.end(),
                    [](const auto& e) { return !e->cancelled.load(); }));
}

}  // namespace platform
