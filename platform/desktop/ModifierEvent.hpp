#pragma once
// One event of the modifier-key tap: a modifier key changed (its key code and the whole
// flags word after the change), or the tap was switched off by the system and should be
// switched on again. A regular value type.

#include <cstdint>

namespace platform {

enum class TapEventType : std::uint32_t {
  flagsChanged = 12,
  tapDisabledByTimeout = 0xFFFFFFFEu,
  tapDisabledByUserInput = 0xFFFFFFFFu,
};

struct ModifierEvent {
  TapEventType type = TapEventType::flagsChanged;
  // The key code (MacKeyCode.hpp) of the modifier key that changed.
  int keyCode = 0;
  // The modifier flag bits (MacKeyCode.hpp) after the change.
  std::uint64_t flags = 0;

  friend bool operator==(const ModifierEvent&, const ModifierEvent&) = default;
};

}  // namespace platform
