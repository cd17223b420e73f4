/*
 * Key presses change the shared modifier state under the mutex, and the resulting events reach the
 * callback outside it, only while the tap is installed and enabled.
 */
#include "platform/desktop/fake/FakeModifierTap.hpp"

namespace platform {

bool FakeModifierTap::create(Callback callback) {
  ++createCalls_;
  // Fails while not permitted, while a callback is already installed, or for an empty callback;
  // every attempt is counted.
  if (!permitted_ || callback_ || !callback) return false;
  callback_ = std::move(callback);
  enabled_ = true;
  return true;
}

void FakeModifierTap::setEnabled(bool enabled) {
  if (enabled) ++enableCalls_;
  enabled_ = enabled;
}

void FakeModifierTap::invalidate() {
  callback_ = nullptr;
  enabled_ = false;
}

bool FakeModifierTap::isKeyDown(int macKeyCode) const {
  std::lock_guard lock(mutex_);
  return callback_ && state_.isDown(macKeyCode);
}

std::uint64_t FakeModifierTap::currentFlags() const {
  std::lock_guard lock(mutex_);
  return state_.flags();
}

void FakeModifierTap::press(int macKeyCode) {
  // The event is delivered after the lock is released, so the callback may call isKeyDown or
  // currentFlags without blocking.
  std::optional<ModifierEvent> event;
  {
    std::lock_guard lock(mutex_);
    event = state_.press(macKeyCode);
  }
  if (event) emit(*event);
}

void FakeModifierTap::release(int macKeyCode) {
  std::optional<ModifierEvent> event;
  {
    std::lock_guard lock(mutex_);
    event = state_.release(macKeyCode);
  }
  if (event) emit(*event);
}

void FakeModifierTap::emit(const ModifierEvent& event) {
  if (callback_ && enabled_) deliver(event);
}

void FakeModifierTap::emitDisabled(TapEventType noticeType) {
  if (!callback_) return;
  // Switched off before the notice goes out, so the callback sees the tap disabled; the notice is
  // delivered even if the tap was already disabled.
  enabled_ = false;
  deliver(ModifierEvent{noticeType, 0, 0});
}

void FakeModifierTap::deliver(const ModifierEvent& event) {
  ++delivered_;
  auto callback = callback_;  // the callback may invalidate the tap
  callback(event);
}

}  // namespace platform
