#include "tools/desktopdrive/XTestKeyboard.hpp"

#include <memory>
#include <stdexcept>

// Last: Xlib's macros (None, Bool, True...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace desktopdrive {

struct XTestKeyboard::Connection {
  Display* display;
  ~Connection() { XCloseDisplay(display); }
};

XTestKeyboard::XTestKeyboard() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("cannot open the X display");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    throw std::runtime_error("the X display has no XTest extension");
  }
  connection_.reset(new Connection{display});
}

XTestKeyboard::~XTestKeyboard() {
  for (unsigned keycode : held_) XTestFakeKeyEvent(connection_->display, keycode, False, CurrentTime);
  XSync(connection_->display, False);
}

void XTestKeyboard::press(unsigned keycode) {
  XTestFakeKeyEvent(connection_->display, keycode, True, CurrentTime);
  XSync(connection_->display, False);
  held_.insert(keycode);
}

void XTestKeyboard::release(unsigned keycode) {
  XTestFakeKeyEvent(connection_->display, keycode, False, CurrentTime);
  XSync(connection_->display, False);
  held_.erase(keycode);
}

}  // namespace desktopdrive
