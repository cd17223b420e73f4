#pragma once
// Posts synthetic keystrokes to whatever application has the keyboard focus, as if typed:
// the application's paste shortcut (V with Command). Key codes and flags are the
// application's own (MacKeyCode.hpp); a desktop maps Command to its shortcut modifier
// (Control on Linux) and the key code to the key of the current layout.
// Thread safety: main thread only.

#include <cstdint>
#include <string>

namespace platform {

// What became of one keystroke.
struct KeyStrokeResult {
  enum class Outcome {
    posted,
    // The events cannot be made (no display, no injection extension, a key the layout
    // lacks): nothing was posted; `reason`, when given, says which.
    notCreated,
    // The focused application would not have seen exactly the stroke's modifiers (keys
    // held on another keyboard that cannot be lifted, or a modifier that would not go
    // down), so the key itself was not posted; `reason` says which.
    modifiersNotClear,
  };
  Outcome outcome = Outcome::posted;
  std::string reason;

  static KeyStrokeResult posted() { return {}; }
  static KeyStrokeResult notCreated(std::string why = {}) {
    return {Outcome::notCreated, std::move(why)};
  }
  static KeyStrokeResult modifiersNotClear(std::string why) {
    return {Outcome::modifiersNotClear, std::move(why)};
  }
  explicit operator bool() const { return outcome == Outcome::posted; }
  friend bool operator==(const KeyStrokeResult&, const KeyStrokeResult&) = default;
};

class KeyEventPoster {
 public:
  virtual ~KeyEventPoster() = default;
  // Posts key-down then key-up of macKeyCode, both with exactly the modifiers of `flags`
  // (Shift, Control, Option, Command bits), whatever modifiers the user holds meanwhile.
  virtual KeyStrokeResult postKeyStroke(int macKeyCode, std::uint64_t flags) = 0;
};

}  // namespace platform
