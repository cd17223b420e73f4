#pragma once
// The main thread's queue of work: the user interface, the dictation pipeline and the
// modifier-key callbacks all run on it. Work runs one block at a time, in order of due
// time; blocks with the same due time run in the order they were scheduled.
// A block must not throw: the queue catches and drops anything that escapes.
// Thread safety: async, asyncAfter and every may be called from any thread.

#include "platform/desktop/Cancellable.hpp"

#include <functional>

namespace platform {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs work on the main thread at its next turn (never inside this call).
  virtual void async(std::function<void()> work) = 0;
  // Runs work on the main thread once `seconds` have passed (never earlier); a
  // negative delay counts as 0. The token calls it off.
  virtual CancelToken asyncAfter(double seconds, std::function<void()> work) = 0;
  // Calls tick on the main thread every `intervalSeconds`, the first time one interval
  // from now, until the token is cancelled (also from inside tick).
  virtual CancelToken every(double intervalSeconds, std::function<void()> tick) = 0;
  // True when called on the thread the queue runs its work on.
  virtual bool onMainThread() const = 0;
};

}  // namespace platform
