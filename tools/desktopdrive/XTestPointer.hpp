#pragma once
// Clicks on an X display (DISPLAY's unless named) through XTest, as if made with the mouse: the
// pointer moves to a point of the screen and a button goes down and up there, so
// the click reaches whatever window is under that point.
// Throws std::runtime_error when the display cannot be opened or has no XTest.
// Thread safety: one thread at a time.

#include "tools/desktopdrive/XTestDisplay.hpp"

namespace desktopdrive {

class XTestPointer {
 public:
  // display: an X display name; nullptr for DISPLAY.
  explicit XTestPointer(const char* display = nullptr) : display_(display) {}

  // Moves the pointer to (x, y) in screen coordinates; flushed to the server before it
  // returns.
  void moveTo(int x, int y);
  // A click of `button` (1 the left, 3 the right) at (x, y) in screen coordinates; flushed
  // to the server before it returns.
  void click(int x, int y, unsigned button = 1);

 private:
  XTestDisplay display_;
};

}  // namespace desktopdrive
