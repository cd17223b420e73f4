#pragma once
// The main queue on the Qt event loop of the main thread: work is posted to a context
// object living on that thread, delays and repeating timers are precise Qt timers on it.
// Work still pending when the queue is destroyed is dropped. Needs a QCoreApplication (or
// QApplication) on the thread that makes the queue, which becomes the main thread.
// Thread safety: async, asyncAfter and every may be called from any thread; a delay asked
// for from another thread is counted from when the main thread takes it up.

#include "platform/desktop/MainQueue.hpp"

#include <memory>

namespace platform {

class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void async(std::function<void()> work) override;
  CancelToken asyncAfter(double seconds, std::function<void()> work) override;
  CancelToken every(double intervalSeconds, std::function<void()> tick) override;
  bool onMainThread() const override;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace platform
