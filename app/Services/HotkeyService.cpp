/*
 * Watches modifier events for the configured hold-to-talk key and publishes changes between held
 * and released, with debouncing. start creates the tap with handleEvent as its callback, or
 * records why it could not; stop cancels any pending recheck and removes the tap. An event more
 * than debounceInterval after the last acted-on one is acted on at once. Events inside that window
 * only leave their key state in passedOverPressed_, and a recheck at the window's end publishes
 * that state if it still differs. publish is the only place isHoldActive_ changes.
 */
#include "app/Services/HotkeyService.hpp"

#include "app/Extensions/Logger.hpp"
#include "app/Models/StoredSettings.hpp"
#include "platform/desktop/AccessibilityAccess.hpp"
#include "platform/desktop/Clock.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/MainQueue.hpp"
#include "platform/desktop/ModifierTap.hpp"
#include "platform/desktop/UserDefaults.hpp"

#include <algorithm>
#include <array>

namespace dictello {
namespace {

// For these codes isPressed asks the tap about the key itself; any other configured code is judged
// by the Option flag alone.
constexpr std::array<std::int64_t, 9> kModifierKeyCodes = {54, 55, 56, 58, 59, 60, 61, 62, 63};

bool isModifierKeyCode(std::int64_t code) {
  return std::find(kModifierKeyCodes.begin(), kModifierKeyCodes.end(), code) !=
         kModifierKeyCodes.end();
}

}  // namespace

HotkeyService::HotkeyService(platform::ModifierTap& tap,
                             platform::AccessibilityAccess& accessibility, platform::Clock& clock,
                             platform::UserDefaults& defaults, platform::MainQueue& mainQueue)
    : tap_(tap),
      accessibility_(accessibility),
      clock_(clock),
      defaults_(defaults),
      mainQueue_(mainQueue) {}

HotkeyService::~HotkeyService() {
  stop();
}

CurrentValueSubject<bool>::Publisher HotkeyService::isHotkeyHeld() const {
  return hotkeyHeldSubject_.removeDuplicates();
}

void HotkeyService::start() {
  if (tapInstalled_) return;
  // On failure tapInstalled_ stays false, so a later start tries again.
  if (!tap_.create([this](const platform::ModifierEvent& event) { handleEvent(event); })) {
    // The desktop's cause (a Wayland session, no display...) has advice of its own; any
    // other is named as the watch gives it.
    unavailableReason_ = accessibility_.untrustedReason();
    if (!unavailableReason_) {
      std::string failure = tap_.lastFailure();
      if (failure.empty()) failure = "the key watch could not be made";
      unavailableReason_ = platform::UntrustedReason{
          platform::UntrustedReason::Cause::keyWatchFailed, {}, std::move(failure)};
    }
    Logger::log("[HotkeyService] CGEvent tap failed \u2014 %@", unavailableReason_->description());
    return;
  }
  unavailableReason_.reset();
  tapInstalled_ = true;
  tap_.setEnabled(true);
  Logger::log("[Dictello] Hotkey listening (CGEvent tap) \u2014 hold Right \u2325 to dictate");
}

void HotkeyService::stop() {
  if (recheck_) {
    recheck_->cancel();
    recheck_.reset();
  }
  if (!tapInstalled_) return;
  tap_.setEnabled(false);
  tap_.invalidate();
  tapInstalled_ = false;
}

void HotkeyService::handleEvent(const platform::ModifierEvent& event) {
  switch (event.type) {
    case platform::TapEventType::tapDisabledByTimeout:
    case platform::TapEventType::tapDisabledByUserInput:
      // A tap reported as disabled is turned back on only while it is installed, so events that
      // arrive after stop change nothing.
      if (tapInstalled_) tap_.setEnabled(true);
      return;
    case platform::TapEventType::flagsChanged:
      handleFlags(event);
      return;
  }
}

std::int64_t HotkeyService::configuredKeyCode() const {
  return StoredSettings::hotkeyKeyCode(defaults_);
}

bool HotkeyService::isPressed(std::int64_t keyCode, std::uint64_t flags) const {
  if (isModifierKeyCode(keyCode)) return tap_.isKeyDown(static_cast<int>(keyCode));
  return (flags & platform::mac::kFlagOption) != 0;
}

void HotkeyService::handleFlags(const platform::ModifierEvent& event) {
  double now = clock_.uptime();
  // Inside the window, the key's state is only remembered; if it differs from the published one, a
  // recheck is scheduled for the window's end instead of publishing now.
  if (now - lastEventTime_ < debounceInterval) {
    auto keyCode = configuredKeyCode();
    if (event.keyCode == keyCode) {
      bool pressed = isPressed(keyCode, event.flags);
      passedOverPressed_ = pressed;
      if (pressed != isHoldActive_) scheduleRecheck();
    }
    return;
  }
  lastEventTime_ = now;
  auto keyCode = configuredKeyCode();
  if (event.keyCode != keyCode) return;
  // An acted-on event makes the remembered state stale; clearing it lets a pending recheck return
  // without acting.
  passedOverPressed_.reset();
  bool pressed = isPressed(keyCode, event.flags);
  if (pressed == isHoldActive_) return;
  publish(pressed, now);
}

bool HotkeyService::isKeyDownNow() const {
  const auto keyCode = configuredKeyCode();
  if (isModifierKeyCode(keyCode)) return tap_.queryKeyDown(static_cast<int>(keyCode));
  // For a non-modifier code, the latest state seen inside a window is the best guess; otherwise
  // the published one is used.
  return passedOverPressed_.value_or(isHoldActive_);
}

void HotkeyService::scheduleRecheck() {
  if (recheck_) return;
  recheckReference_ = lastEventTime_;
  // Always positive when called from handleFlags, which runs only inside the window: with the last
  // event at 10.00 and now at 10.02, it fires after debounceInterval - 0.02 s.
  double delay = lastEventTime_ + debounceInterval - clock_.uptime();
  recheck_ = mainQueue_.asyncAfter(delay, [this] {
    // Cleared before recheck runs, so that recheck can schedule a further one.
    recheck_.reset();
    recheck();
  });
}

void HotkeyService::recheck() {
  if (!passedOverPressed_) return;
  // An event looked at meanwhile opened a new window: look when that one closes.
  if (lastEventTime_ != recheckReference_) {
    scheduleRecheck();
    return;
  }
  auto keyCode = configuredKeyCode();
  bool pressed =
      isModifierKeyCode(keyCode) ? tap_.isKeyDown(static_cast<int>(keyCode)) : *passedOverPressed_;
  passedOverPressed_.reset();
  if (pressed == isHoldActive_) return;
  publish(pressed, clock_.uptime());
}

void HotkeyService::publish(bool pressed, double now) {
  isHoldActive_ = pressed;
  // Restarts the debounce window from the published change.
  lastEventTime_ = now;
  Logger::log("[Dictello] Right \u2325 %@", pressed ? "HELD" : "RELEASED");
  hotkeyHeldSubject_.send(pressed);
}

}  // namespace dictello
