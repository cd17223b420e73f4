#pragma once
// The desktop-wide watch on modifier keys (Shift, Control, Option/Alt, Command/Super,
// Caps Lock): one flags-changed event per change of a modifier key, whichever application
// has focus. It only listens: events are never changed, held back or consumed. Other keys
// never reach it. Beside the events it keeps the state of each modifier key, so a caller
// can ask whether a given key is down right now, also between events.
// Thread safety: the callback runs on the main thread; create, setEnabled, invalidate and
// queryKeyDown are called on the main thread; isKeyDown and currentFlags may be called from any
// thread.

#include "platform/desktop/ModifierEvent.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class ModifierTap {
 public:
  // Must return quickly; it sits on the path of every modifier change of the desktop.
  using Callback = std::function<void(const ModifierEvent&)>;

  virtual ~ModifierTap() = default;
  // Installs the watch and starts delivering events to callback, enabled. False when the
  // watch cannot be made (the process is not trusted, or the desktop offers no watch);
  // nothing is delivered then. A second create while installed returns false.
  virtual bool create(Callback callback) = 0;
  // What made the last create fail, as a log line says it (e.g. "pipe2 failed: Too many
  // open files"); empty after a create that installed the watch, or when it names nothing.
  virtual std::string lastFailure() const = 0;
  // Switches delivery on or off; key state is kept either way.
  virtual void setEnabled(bool enabled) = 0;
  // Removes the watch; no callback runs after this returns. Safe when not installed.
  virtual void invalidate() = 0;
  // Whether the modifier key with this key code is down now; false for keys the watch
  // does not know and while it is not installed.
  virtual bool isKeyDown(int macKeyCode) const = 0;
  // The flags word as it stands now (the keys down, Caps Lock's lock).
  virtual std::uint64_t currentFlags() const = 0;
  // Whether the key is down as the desktop itself has it now, which may be ahead of the
  // events the watch has read (a key-up the desktop has handled and the watch not yet).
  // May wait for an answer from the desktop; main thread. As isKeyDown when the desktop
  // cannot be asked.
  virtual bool queryKeyDown(int macKeyCode) const { return isKeyDown(macKeyCode); }
};

}  // namespace platform
