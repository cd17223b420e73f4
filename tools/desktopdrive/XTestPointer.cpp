#include "tools/desktopdrive/XTestPointer.hpp"

// Last: Xlib's macros (None, Bool, True...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace desktopdrive {

void XTestPointer::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_.get(), -1, x, y, CurrentTime);
  XSync(display_.get(), False);
}

void XTestPointer::click(int x, int y, unsigned button) {
  Display* display = display_.get();
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

}  // namespace desktopdrive
