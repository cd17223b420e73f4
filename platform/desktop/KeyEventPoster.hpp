#pragma once
// Posts synthetic keystrokes to whatever application has the keyboard focus, as if typed:
// the application's paste shortcut (V with Command). Key codes and flags are the
// application's own (MacKeyCode.hpp); a desktop maps Command to its shortcut modifier
// (Control on Linux) and the key code to the key of the current layout.
// Thread safety: main thread only.

#include <cstdint>

namespace platform {

class KeyEventPoster {
 public:
  virtual ~KeyEventPoster() = default;
  // Posts key-down then key-up of macKeyCode, both with exactly the modifiers of `flags`
  // (Shift, Control, Option, Command bits). False when the events cannot be made
  // (no display, no injection extension, a key the layout lacks): nothing is posted then.
  virtual bool postKeyStroke(int macKeyCode, std::uint64_t flags) = 0;
};

}  // namespace platform
