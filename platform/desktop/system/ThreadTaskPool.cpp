#include "platform/desktop/system/ThreadTaskPool.hpp"

#include <algorithm>

namespace platform {

ThreadTaskPool::ThreadTaskPool(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

ThreadTaskPool::~ThreadTaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

void ThreadTaskPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { work(); });
    }
  }
  wake_.notify_one();
}

std::size_t ThreadTaskPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadTaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure is its own to report; the thread carries on.
    }
    job = nullptr;  // release what the job captured before taking the lock again
    lock.lock();
  }
}

}  // namespace platform
