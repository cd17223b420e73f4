#include "platform/desktop/x11/X11ClipboardHandover.hpp"

#include "platform/desktop/x11/X11Session.hpp"

#include <poll.h>

namespace platform {

X11ClipboardHandover::Outcome X11ClipboardHandover::run(const std::function<void()>& serve,
                                                        std::chrono::milliseconds bound) {
  Display* display = X11Session::open();
  if (!display) return Outcome::noManager;
  const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  if (XGetSelectionOwner(display, manager) == None) {
    XCloseDisplay(display);
    return Outcome::noManager;
  }
  const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
  const Atom property = XInternAtom(display, "DICTELLO_CLIPBOARD_HANDOVER", False);
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // No target list: the manager saves every target the owner offers.
  XDeleteProperty(display, window, property);
  XConvertSelection(display, manager, saveTargets, property, window, CurrentTime);
  XFlush(display);

  bool saved = false;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == window &&
          event.xselection.selection == manager) {
        answered = true;
        saved = event.xselection.property != None;
      }
    }
    if (answered) break;
    if (serve) serve();
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 5);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  if (!answered) return Outcome::noAnswer;
  return saved ? Outcome::saved : Outcome::refused;
}

}  // namespace platform
