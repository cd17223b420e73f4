#pragma once
// Watches the modifier keys of the whole desktop and tells the dictation pipeline when the
// hold-to-talk key goes down and comes up. The key is the code stored under
// "hotkeyKeyCode" as StoredSettings reads it (61, Right Option, when absent, 0 or not a
// key code), read anew at every event looked at, so a new key applies at once.
//
// Modifier events closer than 0.15 s to the last event looked at are passed over (every
// event looked at, whatever its key, starts a new window). When an event passed over
// would have changed the held state of the configured key, the key is looked at again as
// the window closes, and the change is published then: a quick tap or a release right
// after another modifier never leaves the key counted as held. For the modifier keys
// (54...63) "down" means that very key is down, as the watch reports it, whichever other
// modifiers are held; for any other key code, an event of that key carrying the Option bit.
// Events are only listened to, never changed or held back.
//
// Owns the subject of the held state; the tap, accessibility, clock, defaults and main
// queue are not owned and must outlive the service.
// Thread safety: main thread only (the tap calls back on the main thread).

#include "app/Extensions/CurrentValueSubject.hpp"
#include "app/Services/HotkeyServiceProtocol.hpp"
#include "platform/desktop/AccessibilityAccess.hpp"
#include "platform/desktop/Cancellable.hpp"
#include "platform/desktop/ModifierEvent.hpp"

#include <cstdint>
#include <optional>

namespace platform {
class Clock;
class MainQueue;
class ModifierTap;
class UserDefaults;
}  // namespace platform

namespace dictello {

class HotkeyService final : public HotkeyServiceProtocol {
 public:
  static constexpr double debounceInterval = 0.15;

  HotkeyService(platform::ModifierTap& tap, platform::AccessibilityAccess& accessibility,
                platform::Clock& clock, platform::UserDefaults& defaults,
                platform::MainQueue& mainQueue);
  ~HotkeyService() override;
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  CurrentValueSubject<bool>::Publisher isHotkeyHeld() const override;
  // Installs the watch. Without it (no trust, no desktop watch) logs
  // "[HotkeyService] CGEvent tap failed — " and why: the desktop's reason for not trusting
  // the process (a Wayland session, no X display...) when it gives one, else a
  // keyWatchFailed reason with what the watch says failed. Then it stays silent; it is not
  // tried again. A second start while listening does nothing.
  void start() override;
  // Whether the watch is installed (start succeeded and stop has not run since).
  bool isListening() const { return tapInstalled_; }
  // Why the last start could not install the watch (see start); nothing after a start that
  // installed it, or before the first.
  const std::optional<platform::UntrustedReason>& unavailableReason() const {
    return unavailableReason_;
  }
  // Removes the watch; the held state is kept.
  void stop() override;
  // Whether the key is down now as the desktop has it (ModifierTap::queryKeyDown), which
  // may be ahead of the held state published (a change passed over, or still on its way to
  // the main queue). For a key code the watch keeps no state of, the last event of that key
  // seen.
  bool isKeyDownNow() const;

 private:
  void handleEvent(const platform::ModifierEvent& event);
  void handleFlags(const platform::ModifierEvent& event);
  std::int64_t configuredKeyCode() const;
  bool isPressed(std::int64_t keyCode, std::uint64_t flags) const;
  void scheduleRecheck();
  void recheck();
  void publish(bool pressed, double now);

  platform::ModifierTap& tap_;
  platform::AccessibilityAccess& accessibility_;
  platform::Clock& clock_;
  platform::UserDefaults& defaults_;
  platform::MainQueue& mainQueue_;

  CurrentValueSubject<bool> hotkeyHeldSubject_{false};
  bool tapInstalled_ = false;
  std::optional<platform::UntrustedReason> unavailableReason_;
  bool isHoldActive_ = false;
  double lastEventTime_ = 0;
  // A look at the key pending for when the current window closes.
  platform::CancelToken recheck_;
  // The window the pending look belongs to (its reference time).
  double recheckReference_ = 0;
  // What the last event of the configured key that was passed over said (used for keys
  // whose state the watch does not track).
  std::optional<bool> passedOverPressed_;
};

}  // namespace dictello
