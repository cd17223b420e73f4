#pragma once
// A Cancellable that calls a function at the first cancel and never again: the handle
// every registration of the desktop layer hands out.
// Thread safety: cancel may be called from any thread; the function runs on the first
// caller's thread, outside the handle's lock.

#include "platform/desktop/Cancellable.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class OnceCancellable final : public Cancellable {
 public:
  explicit OnceCancellable(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}

  void cancel() override {
    std::function<void()> onCancel;
    {
      std::lock_guard lock(mutex_);
      onCancel.swap(onCancel_);
    }
    if (onCancel) onCancel();
  }

  static CancelToken make(std::function<void()> onCancel) {
    return std::make_shared<OnceCancellable>(std::move(onCancel));
  }

 private:
  std::mutex mutex_;
  std::function<void()> onCancel_;  // guarded by mutex_; empty once cancelled
};

}  // namespace platform
