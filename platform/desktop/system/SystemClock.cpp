/*
 * Gives two clocks in seconds as doubles: uptime never jumps when the wall clock is set, and
 * wallTime counts from the Unix epoch.
 */
#include "platform/desktop/system/SystemClock.hpp"

#include <chrono>
#include <ctime>

namespace platform {

double SystemClock::uptime() const {
  // Zero-initialized, so a failed clock_gettime gives 0.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double SystemClock::wallTime() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

}  // namespace platform
