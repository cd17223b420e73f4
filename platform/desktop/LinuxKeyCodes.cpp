/*
 * Translates between Linux evdev codes, X11 keycodes and the application's key codes through one
 * constant table of pairs that is searched in either direction. The X11 functions shift by a fixed
 * offset and then call the evdev lookups.
 */
#include "platform/desktop/LinuxKeyCodes.hpp"

#include <array>
#include <utility>

namespace platform {
namespace {

// {evdev code, application key code}, by the key's place on the keyboard.
constexpr std::array<std::pair<int, int>, 113> kKeys{{
    // Letters.
    {30, 0},
    {31, 1},
    {32, 2},
    {33, 3},
    {35, 4},
    {34, 5},
    {44, 6},
    {45, 7},
    {46, 8},
    {47, 9},
    {48, 11},
    {16, 12},
    {17, 13},
    {18, 14},
    {19, 15},
    {21, 16},
    {20, 17},
    {24, 31},
    {22, 32},
    {23, 34},
    {25, 35},
    {38, 37},
    {36, 38},
    {37, 40},
    {49, 45},
    {50, 46},
    // Digits 1 to 0.
    {2, 18},
    {3, 19},
    {4, 20},
    {5, 21},
    {6, 23},
    {7, 22},
    {8, 26},
    {9, 28},
    {10, 25},
    {11, 29},
    // Punctuation.
    {13, 24},
    {12, 27},
    {27, 30},
    {26, 33},
    {40, 39},
    {39, 41},
    {43, 42},
    {51, 43},
    {53, 44},
    {52, 47},
    {41, 50},
    {86, 10},
    // Editing and whitespace.
    {28, 36},
    {15, 48},
    {57, 49},
    {14, 51},
    {1, 53},
    {111, 117},
    {110, 114},
    // Modifiers.
    {126, 54},
    {125, 55},
    {42, 56},
    {58, 57},
    {56, 58},
    {29, 59},
    {54, 60},
    {100, 61},
    {97, 62},
    // Function keys F1 to F20.
    {59, 122},
    {60, 120},
    {61, 99},
    {62, 118},
    {63, 96},
    {64, 97},
    {65, 98},
    {66, 100},
    {67, 101},
    {68, 109},
    {87, 103},
    {88, 111},
    {183, 105},
    {184, 107},
    {185, 113},
    {186, 106},
    {187, 64},
    {188, 79},
    {189, 80},
    {190, 90},
    // Navigation.
    {102, 115},
    {104, 116},
    {107, 119},
    {109, 121},
    {105, 123},
    {106, 124},
    {108, 125},
    {103, 126},
    // Keypad.
    {82, 82},
    {79, 83},
    {80, 84},
    {81, 85},
    {75, 86},
    {76, 87},
    {77, 88},
    {71, 89},
    {72, 91},
    {73, 92},
    {83, 65},
    {55, 67},
    {78, 69},
    {69, 71},
    {98, 75},
    {96, 76},
    {74, 78},
    {117, 81},
    // Media.
    {115, 72},
    {114, 73},
    {113, 74},
}};

// X11 keycodes are evdev codes plus this offset under the X server's evdev rules; e.g. X11 keycode
// 38 becomes evdev 30, which the table maps to 0.
constexpr int kX11Offset = 8;

}  // namespace

// Linear scan in table order; the first pair whose evdev code matches wins, and a code that no
// pair holds gives nothing.
std::optional<int> macKeyCodeForEvdev(int evdevCode) {
  for (const auto& [evdev, mac] : kKeys) {
    if (evdev == evdevCode) return mac;
  }
  return std::nullopt;
}

// Searches the same pairs by their second member, so the reverse lookup also returns the first
// match in table order.
std::optional<int> evdevForMacKeyCode(int macKeyCode) {
  for (const auto& [evdev, mac] : kKeys) {
    if (mac == macKeyCode) return evdev;
  }
  return std::nullopt;
}

// A keycode below 8 gives a negative evdev code, which no pair holds, so it maps to nothing.
std::optional<int> macKeyCodeForX11Keycode(int x11Keycode) {
  return macKeyCodeForEvdev(x11Keycode - kX11Offset);
}

std::optional<int> x11KeycodeForMacKeyCode(int macKeyCode) {
  const auto evdev = evdevForMacKeyCode(macKeyCode);
  // X11 keycodes fit in 8 bits, so an evdev code above 247 has no X11 keycode; e.g. application
  // code 90 gives evdev 190 and keycode 198, which is kept.
  if (!evdev || *evdev + kX11Offset > 255) return std::nullopt;
  return *evdev + kX11Offset;
}

}  // namespace platform
