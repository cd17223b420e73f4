#pragma once
// Drives redrawing while something moves: calls onFrame on the main queue every
// interval (1/30 s unless told otherwise) from start() until stop(). Owners start it
// when an animation or a live figure appears and stop it when the last one ends, so an
// idle view schedules nothing. The main queue is not owned and must outlive this.
// Thread safety: main thread only.

#include "platform/desktop/Cancellable.hpp"

#include <functional>

namespace platform {
class MainQueue;
}

namespace dictello::Kit {

class FrameTicker {
 public:
  static constexpr double kDefaultInterval = 1.0 / 30.0;

  FrameTicker(platform::MainQueue& mainQueue, std::function<void()> onFrame,
              double intervalSeconds = kDefaultInterval);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  // Starts ticking; does nothing when already running.
  void start();
  // Stops ticking; may be called from inside onFrame.
  void stop();
  bool isRunning() const { return token_ != nullptr; }
  double interval() const { return interval_; }

 private:
  platform::MainQueue& mainQueue_;
  std::function<void()> onFrame_;
  double interval_;
  platform::CancelToken token_;
};

}  // namespace dictello::Kit
