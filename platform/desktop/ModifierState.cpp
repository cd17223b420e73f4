/*
 * Counts presses per modifier key code in a fixed array, and derives the flags word from those
 * counts and the Caps Lock lock on each call. press and release report an event only when a key
 * goes from up to down or back, so repeats and unmatched releases produce nothing.
 */
#include "platform/desktop/ModifierState.hpp"

#include "platform/desktop/MacKeyCode.hpp"

namespace platform {

bool ModifierState::isModifierKey(int macKeyCode) {
  return macKeyCode >= kFirst && macKeyCode <= kLast;
}

std::uint64_t ModifierState::flagsOfKey(int macKeyCode) {
  using namespace mac;
  switch (macKeyCode) {
    case kRightCommand:
      return kFlagCommand | kDeviceRightCommand;
    case kLeftCommand:
      return kFlagCommand | kDeviceLeftCommand;
    case kLeftShift:
      return kFlagShift | kDeviceLeftShift;
    case kLeftOption:
      return kFlagOption | kDeviceLeftOption;
    case kLeftControl:
      return kFlagControl | kDeviceLeftControl;
    case kRightShift:
      return kFlagShift | kDeviceRightShift;
    case kRightOption:
      return kFlagOption | kDeviceRightOption;
    case kRightControl:
      return kFlagControl | kDeviceRightControl;
    default:
      return 0;  // Caps Lock contributes its lock, not its key
  }
}

std::optional<ModifierEvent> ModifierState::press(int macKeyCode) {
  if (!isModifierKey(macKeyCode)) return std::nullopt;
  int& count = pressCount_[macKeyCode - kFirst];
  ++count;
  if (count > 1) return std::nullopt;
  // Caps Lock toggles its lock only on the first press, so the event carries the new lock.
  if (macKeyCode == mac::kCapsLock) capsLocked_ = !capsLocked_;
  return ModifierEvent{TapEventType::flagsChanged, macKeyCode, flags()};
}

std::optional<ModifierEvent> ModifierState::release(int macKeyCode) {
  if (!isModifierKey(macKeyCode)) return std::nullopt;
  int& count = pressCount_[macKeyCode - kFirst];
  // A release with no recorded press is dropped, which keeps the count from going negative.
  if (count == 0) return std::nullopt;
  --count;
  // Caps Lock changes its lock at the press; its release changes no flag.
  if (count > 0 || macKeyCode == mac::kCapsLock) return std::nullopt;
  return ModifierEvent{TapEventType::flagsChanged, macKeyCode, flags()};
}

void ModifierState::clear() {
  // Caps Lock's lock is left as it was; setCapsLocked sets it separately.
  pressCount_.fill(0);
}

bool ModifierState::isDown(int macKeyCode) const {
  return isModifierKey(macKeyCode) && pressCount_[macKeyCode - kFirst] > 0;
}

std::uint64_t ModifierState::flags() const {
  // Each held key adds its family and per-key bits; e.g. Left Shift held with Caps Lock locked
  // gives 0x10000 | 0x20000 | 0x02 = 0x30002.
  std::uint64_t flags = capsLocked_ ? mac::kFlagAlphaShift : 0;
  for (int code = kFirst; code <= kLast; ++code) {
    if (pressCount_[code - kFirst] > 0) flags |= flagsOfKey(code);
  }
  return flags;
}

}  // namespace platform
