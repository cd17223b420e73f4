/*
 * Time only moves forward: the exchange loop retries until the new uptime is stored or is no
 * longer larger.
 */
#include "platform/desktop/fake/VirtualClock.hpp"

namespace platform {

void VirtualClock::setUptime(double uptime) {
  double current = now_.load();
  while (uptime > current && !now_.compare_exchange_weak(current, uptime)) {
  }
}

}  // namespace platform
