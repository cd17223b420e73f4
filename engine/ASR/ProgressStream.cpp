/*
 * Buffers progress values in a mutex-guarded deque beside a finished flag, with one condition
 * variable waking readers. Producers push and notify, and next waits for a value or the end. end
 * flips the flag once, stores the error, and runs the handler after unlocking, so the handler may
 * call back into the stream without deadlock.
 */
#include "engine/ASR/ProgressStream.hpp"

namespace korvane {

void ProgressStream::yield(double value) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    buffer_.push_back(value);
  }
  changed_.notify_all();
}

void ProgressStream::finish() {
  std::unique_lock lock(mutex_);
  end(lock, nullptr);
}

void ProgressStream::finish(std::exception_ptr error) {
  std::unique_lock lock(mutex_);
  end(lock, std::move(error));
}

void ProgressStream::cancel() {
  std::unique_lock lock(mutex_);
  // Clearing first makes next return at once instead of draining stale values.
  buffer_.clear();
  end(lock, nullptr);
}

void ProgressStream::end(std::unique_lock<std::mutex>& lock, std::exception_ptr error) {
  if (finished_) return;
  finished_ = true;
  error_ = std::move(error);
  // Moving the handler out under the lock guarantees it runs once, even if finish and cancel race.
  auto handler = std::move(onTermination_);
  onTermination_ = nullptr;
  lock.unlock();
  changed_.notify_all();
  if (handler) handler();
}

void ProgressStream::onTermination(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (!finished_) {
    onTermination_ = std::move(handler);
    return;
  }
  lock.unlock();
  // On a stream that has already ended, the handler runs immediately on the caller's thread.
  if (handler) handler();
}

std::optional<double> ProgressStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return finished_ || !buffer_.empty(); });
  // Buffered values drain before the end is reported. error_ is never cleared, so every later call
  // rethrows it.
  if (!buffer_.empty()) {
    double value = buffer_.front();
    buffer_.pop_front();
    return value;
  }
  if (error_) std::rethrow_exception(error_);
  return std::nullopt;
}

bool ProgressStream::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace korvane
