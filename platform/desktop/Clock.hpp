#pragma once
// The two readings of time the application makes: the system uptime, for intervals
// and debouncing, and the wall time, for log stamps. Both are in seconds.
// Thread safety: every operation may be called from any thread, the audio thread included.

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary fixed start (boot, or the start of a test); never goes back.
  virtual double uptime() const = 0;
  // Seconds since 1970-01-01T00:00:00Z.
  virtual double wallTime() const = 0;
};

}  // namespace platform
