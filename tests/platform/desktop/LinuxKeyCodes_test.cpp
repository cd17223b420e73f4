/*
 * Checks that keys map between Mac virtual key codes and Linux codes in both directions, for X11
 * keycodes and for evdev codes, which sit 8 below them. A table of named keys pins specific pairs,
 * including every modifier key. A sweep over evdev 0–255 then requires every mapped key to
 * round-trip and to be the only key with its Mac code. Fn and out-of-range codes must map to
 * nothing.
 */
#include "platform/desktop/LinuxKeyCodes.hpp"
#include "platform/desktop/MacKeyCode.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

struct KeyCase {
  const char* name;
  int x11Keycode;  // the X server's evdev rules: evdev + 8
  int macKeyCode;
};

// Every modifier key, the paste key, and a spread of the rest of the keyboard.
constexpr KeyCase kKeys[] = {
    {"Right Super (Right Command)", 134, 54},
    {"Left Super (Left Command)", 133, 55},
    {"Left Shift", 50, 56},
    {"Caps Lock", 66, 57},
    {"Left Alt (Left Option)", 64, 58},
    {"Left Control", 37, 59},
    {"Right Shift", 62, 60},
    {"Right Alt / AltGr (Right Option)", 108, 61},
    {"Right Control", 105, 62},
    {"V", 55, 9},
    {"A", 38, 0},
    {"S", 39, 1},
    {"Q", 24, 12},
    {"M", 58, 46},
    {"1", 10, 18},
    {"5", 14, 23},
    {"6", 15, 22},
    {"0", 19, 29},
    {"Space", 65, 49},
    {"Return", 36, 36},
    {"Tab", 23, 48},
    {"Backspace", 22, 51},
    {"Escape", 9, 53},
    {"Grave", 49, 50},
    {"ISO key left of Z", 94, 10},
    {"F1", 67, 122},
    {"F12", 96, 111},
    {"Left arrow", 113, 123},
    {"Up arrow", 111, 126},
    {"Keypad Enter", 104, 76},
};

TEST(LinuxKeyCodesTest, MapsKeysByPositionBothWays) {
  for (const auto& key : kKeys) {
    SCOPED_TRACE(key.name);
    EXPECT_EQ(platform::macKeyCodeForX11Keycode(key.x11Keycode), key.macKeyCode);
    EXPECT_EQ(platform::x11KeycodeForMacKeyCode(key.macKeyCode), key.x11Keycode);
    // For example, Space is X11 65, so evdev 57, and both give Mac 49.
    EXPECT_EQ(platform::macKeyCodeForEvdev(key.x11Keycode - 8), key.macKeyCode);
  }
}

// Fn has neither an X11 nor an evdev code. X11 0 and 255 and evdev 464 have no Mac code.
TEST(LinuxKeyCodesTest, FnAndUnknownKeysHaveNoCode) {
  EXPECT_EQ(platform::x11KeycodeForMacKeyCode(platform::mac::kFunction), std::nullopt);
  EXPECT_EQ(platform::evdevForMacKeyCode(platform::mac::kFunction), std::nullopt);
  EXPECT_EQ(platform::macKeyCodeForX11Keycode(0), std::nullopt);
  EXPECT_EQ(platform::macKeyCodeForX11Keycode(255), std::nullopt);
  EXPECT_EQ(platform::macKeyCodeForEvdev(464), std::nullopt);  // KEY_FN
}

// The set catches two evdev codes sharing one Mac code. The reverse lookup must return the very
// evdev code that was swept.
TEST(LinuxKeyCodesTest, EveryMappedKeyRoundTripsToOneKeyOnly) {
  std::set<int> seen;
  for (int evdev = 0; evdev < 256; ++evdev) {
    const auto mac = platform::macKeyCodeForEvdev(evdev);
    if (!mac) continue;
    EXPECT_TRUE(seen.insert(*mac).second) << "two keys map to " << *mac;
    EXPECT_EQ(platform::evdevForMacKeyCode(*mac), evdev);
  }
  // At least 100 mapped keys, so a nearly empty table cannot pass the uniqueness check.
  EXPECT_GE(seen.size(), 100u);
}

}  // namespace
