#pragma once
// The shared task pool on real threads. Jobs start in the order they were spawned. Jobs
// may block for long (a download, a recognition) and may wait for other jobs, so the pool
// adds a thread whenever a job is queued while every thread is busy, up to a ceiling;
// threads stay for the life of the pool.
// Destruction drops the jobs still queued without running them, lets running jobs finish
// and joins every thread. It does not interrupt a job: the owner of long work stops it
// first (the application cancels its loads and recognitions before the pool goes), and
// since jobs must not outlive what they touch, the pool goes before that. A job that
// ignores the stop would hold the destructor: the application then ends its process
// without destroying the pool.
// Thread safety: spawn may be called from any thread, jobs included.

#include "platform/desktop/TaskPool.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ThreadTaskPool final : public TaskPool {
 public:
  explicit ThreadTaskPool(std::size_t maxThreads = 64);
  ~ThreadTaskPool() override;
  ThreadTaskPool(const ThreadTaskPool&) = delete;
  ThreadTaskPool& operator=(const ThreadTaskPool&) = delete;

  void spawn(std::function<void()> job) override;
  std::size_t threadCount() const;

 private:
  void work();

  const std::size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::vector<std::thread> threads_;        // guarded by mutex_
  std::size_t idle_ = 0;                    // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
};

}  // namespace platform
