#include "platform/desktop/x11/X11KeyboardGrab.hpp"

#include <X11/Xlib.h>

namespace platform {

bool X11KeyboardGrab::heldByAnotherClient(Display* display) {
  if (!display) return false;
  const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return false;
  }
  return status == AlreadyGrabbed || status == GrabFrozen;
}

}  // namespace platform
