/*
 * Runs queued tasks in first-in, first-out order, either on a worker thread started in the
 * constructor or, with no worker, on whoever calls drain(). busy_ and the condition variable let
 * drain() tell a task that was popped but is still running from an idle queue.
 */
#include "engine/ASR/BackgroundTasks.hpp"

namespace korvane {

BackgroundTasks::BackgroundTasks(Mode mode) {
  if (mode == Mode::ownThread) worker_ = std::thread([this] { run(); });
}

BackgroundTasks::~BackgroundTasks() {
  {
    std::lock_guard lock(mutex_);
    // The worker leaves run() only once stopping_ is set and the queue is empty, so joining runs
    // everything already queued; without a worker, drain() does the same on this thread.
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  } else {
    drain();
  }
}

void BackgroundTasks::runOne(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
  // Clearing the function destroys its captures here, while the lock is still released.
  task = nullptr;
}

BackgroundTasks& BackgroundTasks::shared() {
  // The instance is allocated and never deleted, so no destructor runs for it at process exit.
  static BackgroundTasks* const instance = new BackgroundTasks();
  return *instance;
}

void BackgroundTasks::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void BackgroundTasks::drain() {
  std::unique_lock lock(mutex_);
  if (!worker_.joinable()) {
    while (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      runOne(task);
      lock.lock();
    }
    return;
  }
  // Waiting for both an empty queue and !busy_ also covers a task that was already popped but is
  // still running.
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void BackgroundTasks::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    runOne(task);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace korvane
