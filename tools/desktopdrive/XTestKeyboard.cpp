#include "tools/desktopdrive/XTestKeyboard.hpp"

// Last: Xlib's macros (None, Bool, True...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace desktopdrive {

XTestKeyboard::~XTestKeyboard() {
  for (unsigned keycode : held_) XTestFakeKeyEvent(display_.get(), keycode, False, CurrentTime);
  XSync(display_.get(), False);
}

void XTestKeyboard::press(unsigned keycode) {
  XTestFakeKeyEvent(display_.get(), keycode, True, CurrentTime);
  XSync(display_.get(), False);
  held_.insert(keycode);
}

void XTestKeyboard::release(unsigned keycode) {
  XTestFakeKeyEvent(display_.get(), keycode, False, CurrentTime);
  XSync(display_.get(), False);
  held_.erase(keycode);
}

}  // namespace desktopdrive
