#pragma once
// The bookkeeping behind a modifier tap: which modifier keys are down (counted per
// source, so a key held on two keyboards stays down until both let go), Caps Lock's
// lock, and the flags word they make. Turns raw presses and releases into the
// flags-changed events a tap delivers, dropping repeats and releases of keys not down.
// Not thread-safe: one owner feeds it; copy out what other threads need.

#include "platform/desktop/ModifierEvent.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

class ModifierState {
 public:
  // A press of the modifier key macKeyCode; the event to deliver, or nothing when the key
  // was already down (auto-repeat, a second keyboard) or is not a modifier key.
  std::optional<ModifierEvent> press(int macKeyCode);
  // A release; nothing when the key was not down (or is still held elsewhere).
  std::optional<ModifierEvent> release(int macKeyCode);
  // Sets Caps Lock's lock, as the keyboard reports it after a Caps Lock change.
  void setCapsLocked(bool locked) { capsLocked_ = locked; }
  // Forgets every key (for a fresh start from a keymap snapshot).
  void clear();

  bool isDown(int macKeyCode) const;
  std::uint64_t flags() const;

  // Whether the watch knows this key code as a modifier key (54...62, not fn).
  static bool isModifierKey(int macKeyCode);
  // The family bit plus the per-key bit that the key contributes while down.
  static std::uint64_t flagsOfKey(int macKeyCode);

 private:
  static constexpr int kFirst = 54;
  static constexpr int kLast = 62;
  std::array<int, kLast - kFirst + 1> pressCount_{};
  bool capsLocked_ = false;
};

}  // namespace platform
