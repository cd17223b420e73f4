#pragma once
// A handle on scheduled or registered work (a delayed block, a repeating timer, an
// observer) that lets its owner call it off. cancel() is idempotent; work that has
// already started runs to its end. Dropping the handle does not cancel anything.
// Thread safety: cancel() may be called from any thread, but a cancel from another
// thread races with work that is about to start; cancel on the main thread to be sure.

#include <memory>

namespace platform {

class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

using CancelToken = std::shared_ptr<Cancellable>;

}  // namespace platform
