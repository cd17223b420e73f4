#pragma once
// Whether another X client holds the keyboard: a menu drawn by another process (a tray
// host's, a panel's), a screen locker, a drag. Typing then goes to that client, wherever
// the focus is. The X server tells only through a grab of our own, so this asks for one
// and lets it go at once: a grab that fails as already taken means another client has it.
// A grab that succeeds sends the focused window a FocusOut and a FocusIn of mode
// NotifyGrab/NotifyUngrab, which toolkits take as no change of focus; a key typed within
// that round trip would come to us, so ask only when about to type into the desktop.
// Thread safety: as the display connection passed in.

typedef struct _XDisplay Display;

namespace platform {

struct X11KeyboardGrab {
  // Whether a client other than this connection holds (or has frozen) the keyboard;
  // false when it is free or the server cannot tell.
  static bool heldByAnotherClient(Display* display);
};

}  // namespace platform
