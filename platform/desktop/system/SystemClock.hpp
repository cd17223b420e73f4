#pragma once
// The machine's clocks: uptime from the monotonic clock (seconds since boot, not counting
// suspend), wall time from the system clock. Holds nothing.
// Thread safety: every operation may be called from any thread.

#include "platform/desktop/Clock.hpp"

namespace platform {

class SystemClock final : public Clock {
 public:
  double uptime() const override;
  double wallTime() const override;
};

}  // namespace platform
