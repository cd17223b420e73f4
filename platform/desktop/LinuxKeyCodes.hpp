#pragma once
// The map between Linux keys and the application's key codes (MacKeyCode.hpp). Keys are
// mapped by position, as the application's codes are positional: the kernel's evdev
// code (X11 keycode minus 8, Qt's native scan code minus 8 under X11) of the key at that
// place on the keyboard. So Right Alt is 61 whatever the layout makes of it (AltGr
// included); fn has no evdev code in reach and never maps.
// Pure functions over constant tables; thread-safe.

#include <optional>

namespace platform {

// The application's key code for an evdev code; nothing for keys without one.
std::optional<int> macKeyCodeForEvdev(int evdevCode);
// The evdev code of the key at the place of an application key code; nothing when none.
std::optional<int> evdevForMacKeyCode(int macKeyCode);
// The same through X11 keycodes (evdev + 8, the X server's evdev rules).
std::optional<int> macKeyCodeForX11Keycode(int x11Keycode);
std::optional<int> x11KeycodeForMacKeyCode(int macKeyCode);

}  // namespace platform
