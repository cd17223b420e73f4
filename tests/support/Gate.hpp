#pragma once
// Points where a test stops other threads: a Gate holds every thread that passes it until
// the test opens it, and lets the test wait until a number of threads have arrived;
// waitUntil spins (yielding) until a state that other threads reach holds.
// Thread safety: every operation may be called from any thread.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace testsupport {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  int arrivals() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
  int arrived_ = 0;    // guarded by mutex_
};

template <class F>
void waitUntil(F condition) {
  while (!condition()) std::this_thread::yield();
}

}  // namespace testsupport
