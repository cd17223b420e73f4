#pragma once
// The shared pool of worker threads that runs work off the main thread: model loads
// and recognitions, which may block for a long time in the engine.
// A job must not throw: the pool catches and drops anything that escapes.
// Thread safety: spawn may be called from any thread, jobs included.

#include <functional>

namespace platform {

class TaskPool {
 public:
  virtual ~TaskPool() = default;
  // Queues job to run on a worker thread; jobs start in the order they were spawned.
  virtual void spawn(std::function<void()> job) = 0;
};

}  // namespace platform
