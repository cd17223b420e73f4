#include "tools/desktopdrive/XTestDisplay.hpp"

#include <stdexcept>

// Last: Xlib's macros (None, Bool, True...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace desktopdrive {

XTestDisplay::XTestDisplay(const char* name) : display_(XOpenDisplay(name)) {
  if (display_ == nullptr) throw std::runtime_error("cannot open the X display");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    XCloseDisplay(display_);
    throw std::runtime_error("the X display has no XTest extension");
  }
}

XTestDisplay::~XTestDisplay() {
  XCloseDisplay(display_);
}

}  // namespace desktopdrive
