#pragma once
// A modifier tap for tests: the test presses and releases keys (key codes of
// MacKeyCode.hpp) and the tap delivers the flags-changed events the Linux tap would,
// synchronously, on the test's thread. Raw events and the system's disabled notices can
// be sent as they are. Creation fails while the test says the watch is not permitted.
// Thread safety: isKeyDown and currentFlags from any thread; the rest from the test thread.

#include "platform/desktop/ModifierState.hpp"
#include "platform/desktop/ModifierTap.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

class FakeModifierTap final : public ModifierTap {
 public:
  bool create(Callback callback) override;
  std::string lastFailure() const override { return permitted_ ? std::string() : failure_; }
  void setEnabled(bool enabled) override;
  void invalidate() override;
  bool isKeyDown(int macKeyCode) const override;
  std::uint64_t currentFlags() const override;

  // Whether create succeeds (true at first).
  void setPermitted(bool permitted) { permitted_ = permitted; }
  // What lastFailure() says while not permitted (nothing at first).
  void setFailure(std::string failure) { failure_ = std::move(failure); }
  // A key goes down or up; the resulting event, if any, is delivered while enabled.
  void press(int macKeyCode);
  void release(int macKeyCode);
  // Delivers a raw event while installed and enabled (the key state is left alone).
  void emit(const ModifierEvent& event);
  // The system switches the tap off and tells the callback so.
  void emitDisabled(TapEventType noticeType);

  bool isInstalled() const { return static_cast<bool>(callback_); }
  bool isEnabled() const { return enabled_; }
  std::size_t createCalls() const { return createCalls_; }
  std::size_t enableCalls() const { return enableCalls_; }
  std::size_t deliveredCount() const { return delivered_; }

 private:
  void deliver(const ModifierEvent& event);

  mutable std::mutex mutex_;
  ModifierState state_;  // guarded by mutex_
  Callback callback_;
  bool permitted_ = true;
  std::string failure_;
  bool enabled_ = false;
  std::size_t createCalls_ = 0;
  std::size_t enableCalls_ = 0;
  std::size_t delivered_ = 0;
};

}  // namespace platform
