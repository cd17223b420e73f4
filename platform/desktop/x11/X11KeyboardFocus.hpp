#pragma once
// The keyboard focus on X11, on a display connection of its own (opened at the first
// call). The focused window is the server's input focus (the window under the pointer
// when the focus follows it), named by its application's window: the one the window
// manager manages (it carries WM_STATE), or without a window manager the child of the
// root it is in; none while the focus is on a window of the manager's own (where it puts
// the focus on a virtual desktop without windows). The focus is asked for through the
// window manager (_NET_ACTIVE_WINDOW, as a pager asks, so no focus-stealing rule holds it
// back) when one runs, else set directly, to revert as the session's did (to PointerRoot
// where it followed the pointer) once the window goes.
// Which windows and menus are the application's own, the toolkit knows: the owner hands
// that in. Errors of this connection (a window gone meanwhile) are caught, never fatal.
// Owns its display connection. Thread safety: main thread only.

#include "platform/desktop/KeyboardFocus.hpp"

#include <functional>
#include <memory>

namespace platform {

class X11KeyboardFocus final : public KeyboardFocus {
 public:
  struct OwnWindows {
    // Whether the X window is one of the application's top-level windows.
    std::function<bool(FocusWindow)> isOwnWindow;
    // Whether a menu of the application's is open (and so grabs the keyboard).
    std::function<bool()> menuOpen;
  };

  explicit X11KeyboardFocus(OwnWindows own);
  ~X11KeyboardFocus() override;
  X11KeyboardFocus(const X11KeyboardFocus&) = delete;
  X11KeyboardFocus& operator=(const X11KeyboardFocus&) = delete;

  FocusWindow focusedWindow() override;
  bool isOwnWindow(FocusWindow window) override;
  bool ownMenuHoldsKeyboard() override;
  bool keyboardHeldElsewhere() override;
  FocusRequest requestFocus(FocusWindow window) override;

 private:
  struct Connection;
  Connection* connection();
  OwnWindows own_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform
