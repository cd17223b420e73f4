#pragma once
// The key codes and modifier flag bits the application stores and decides on. They are
// the positional virtual key codes of the Mac keyboard, kept as the stored values of
// "hotkeyKeyCode" whatever the desktop; the desktop backends map their own keys to them
// (LinuxKeyCodes.hpp). Plain constants; no state.

#include <cstdint>

namespace platform::mac {

// Key codes are unsigned 16-bit values: 0 to kMaxKeyCode.
inline constexpr int kMaxKeyCode = 0xFFFF;

// Virtual key codes (positional: named after the US layout).
inline constexpr int kKeyA = 0;
inline constexpr int kKeyV = 9;
inline constexpr int kRightCommand = 54;
inline constexpr int kLeftCommand = 55;
inline constexpr int kLeftShift = 56;
inline constexpr int kCapsLock = 57;
inline constexpr int kLeftOption = 58;
inline constexpr int kLeftControl = 59;
inline constexpr int kRightShift = 60;
inline constexpr int kRightOption = 61;
inline constexpr int kRightControl = 62;
inline constexpr int kFunction = 63;

// Flag bits of a modifier event's flags word.
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;  // Caps Lock is locked
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

// Per-key bits in the low word, set beside the family bit while that very key is down.
inline constexpr std::uint64_t kDeviceLeftControl = 0x01;
inline constexpr std::uint64_t kDeviceLeftShift = 0x02;
inline constexpr std::uint64_t kDeviceRightShift = 0x04;
inline constexpr std::uint64_t kDeviceLeftCommand = 0x08;
inline constexpr std::uint64_t kDeviceRightCommand = 0x10;
inline constexpr std::uint64_t kDeviceLeftOption = 0x20;
inline constexpr std::uint64_t kDeviceRightOption = 0x40;
inline constexpr std::uint64_t kDeviceRightControl = 0x2000;

}  // namespace platform::mac
