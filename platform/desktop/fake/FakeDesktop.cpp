/*
 * Alternates pool jobs and due main-queue work until one pass runs neither.
 */
#include "platform/desktop/fake/FakeDesktop.hpp"

namespace platform {

void FakeDesktop::settle() {
  while (taskPool.runAll() + mainQueue.runUntilIdle() > 0) {
  }
}

}  // namespace platform
