#pragma once
// A clock for tests that moves only when told to (usually by ManualMainQueue::advance).
// Uptime starts at 0; wall time is a fixed epoch plus the uptime.
// Thread safety: every operation may be called from any thread.

#include "platform/desktop/Clock.hpp"

#include <atomic>

namespace platform {

class VirtualClock final : public Clock {
 public:
  // 2025-01-02T03:04:05Z: a wall time whose every field differs, for log-stamp tests.
  static constexpr double kDefaultEpoch = 1735787045.0;

  explicit VirtualClock(double wallTimeAtZero = kDefaultEpoch) : epoch_(wallTimeAtZero) {}

  double uptime() const override { return now_.load(); }
  double wallTime() const override { return epoch_ + now_.load(); }

  // Moves the clock to `uptime`; moving it back is ignored (uptime never goes back).
  void setUptime(double uptime);
  void advance(double seconds) { setUptime(uptime() + seconds); }

 private:
  const double epoch_;
  std::atomic<double> now_{0.0};
};

}  // namespace platform
