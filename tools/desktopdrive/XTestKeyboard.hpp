#pragma once
// Keys pressed and released on an X display (DISPLAY's unless named) through XTest, as if typed
// on the keyboard: every client that watches the keyboard sees them. Keys still held when
// the object goes are released then.
// Throws std::runtime_error when the display cannot be opened or has no XTest.
// Thread safety: one thread at a time.

#include "tools/desktopdrive/XTestDisplay.hpp"

#include <set>

namespace desktopdrive {

class XTestKeyboard {
 public:
  // Right Alt's key code under the evdev rules, which Xvfb and every current server use.
  static constexpr unsigned rightAlt = 108;

  // display: an X display name; nullptr for DISPLAY.
  explicit XTestKeyboard(const char* display = nullptr) : display_(display) {}
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  // X11 key codes; each call is flushed to the server before it returns.
  void press(unsigned keycode);
  void release(unsigned keycode);

 private:
  XTestDisplay display_;
  std::set<unsigned> held_;
};

}  // namespace desktopdrive
