#include "tools/desktopdrive/XTestPointer.hpp"

#include <stdexcept>

// Last: Xlib's macros (None, Bool, True...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace desktopdrive {

struct XTestPointer::Connection {
  Display* display;
  ~Connection() { XCloseDisplay(display); }
};

XTestPointer::XTestPointer() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("cannot open the X display");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    throw std::runtime_error("the X display has no XTest extension");
  }
  connection_.reset(new Connection{display});
}

XTestPointer::~XTestPointer() = default;

void XTestPointer::click(int x, int y) {
  Display* display = connection_->display;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

}  // namespace desktopdrive
