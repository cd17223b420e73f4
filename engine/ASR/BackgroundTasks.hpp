#pragma once
// Fire-and-forget work of the recognizer that nobody waits for: the array pool's pre-warm
// and clear, the first progress session and the renewal of a finished one. Tasks run one
// at a time, in the order they were posted, on one worker thread that the executor owns;
// an executor made without a thread runs them only when drain() is called, on the caller.
// drain() lets tests wait until every posted task has run, so they stay deterministic.
// Thread safety: post() and drain() may be called from any thread, also from a task
// (a task must not call drain()).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane {

class BackgroundTasks {
 public:
  enum class Mode { ownThread, runOnDrain };
  explicit BackgroundTasks(Mode mode = Mode::ownThread);
  // Runs what is still queued, then stops the worker.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // The process-wide executor; created on first use, never destroyed.
  static BackgroundTasks& shared();

  // Queues a task. An exception that leaves it is swallowed: the task owns its errors.
  void post(std::function<void()> task);

  // Blocks until every task posted before or during the call has finished (running
  // them itself in runOnDrain mode).
  void drain();

 private:
  void run();
  static void runOne(std::function<void()>& task);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool busy_ = false;                        // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread worker_;
};

}  // namespace korvane
