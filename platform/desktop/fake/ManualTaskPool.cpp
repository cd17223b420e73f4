/*
 * Jobs run one at a time in spawn order on the calling thread; the mutex is held only to take a
 * job, not while it runs, so a job may spawn more.
 */
#include "platform/desktop/fake/ManualTaskPool.hpp"

namespace platform {

void ManualTaskPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  ++spawned_;
}

bool ManualTaskPool::runNext() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  try {
    job();
  } catch (...) {
    std::lock_guard lock(mutex_);
    ++dropped_;
  }
  return true;
}

std::size_t ManualTaskPool::runAll() {
  std::size_t ran = 0;
  while (runNext()) ++ran;
  return ran;
}

std::size_t ManualTaskPool::pendingCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t ManualTaskPool::spawnedCount() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

std::size_t ManualTaskPool::droppedExceptions() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace platform
