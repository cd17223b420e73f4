/*
 * Repeatedly runs a callback on the main queue between start and stop, holding the queue's cancel
 * token as its running state.
 */
#include "app/Views/Kit/FrameTicker.hpp"

#include "platform/desktop/MainQueue.hpp"

#include <utility>

namespace dictello::Kit {

// A zero or negative interval falls back to the default.
FrameTicker::FrameTicker(platform::MainQueue& mainQueue, std::function<void()> onFrame,
                         double intervalSeconds)
    : mainQueue_(mainQueue),
      onFrame_(std::move(onFrame)),
      interval_(intervalSeconds > 0 ? intervalSeconds : kDefaultInterval) {}

FrameTicker::~FrameTicker() {
  stop();
}

void FrameTicker::start() {
  if (token_) return;
  token_ = mainQueue_.every(interval_, [this] {
    if (onFrame_) onFrame_();
  });
}

void FrameTicker::stop() {
  // Clearing token_ before cancelling makes a second stop a no-op. This also holds for a stop
  // called from inside onFrame.
  if (auto token = std::exchange(token_, nullptr)) token->cancel();
}

}  // namespace dictello::Kit
