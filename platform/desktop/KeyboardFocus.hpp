#pragma once
// Where typing goes on the desktop: the window that has the keyboard focus, whether a
// window is one of the application's own, whether a menu of the application's holds the
// keyboard (typing then goes to the menu, wherever the focus is), and asking the desktop
// to give the focus to another application's window. Windows are named by the desktop's
// own window ids; an application's window with subwindows is always named by the same one.
// Thread safety: main thread only.

#include <cstdint>

namespace platform {

// A window of the desktop; kNoWindow when there is none.
using FocusWindow = std::uint64_t;
constexpr FocusWindow kNoWindow = 0;

// What came of asking for the focus: asked, or why it could not be.
enum class FocusRequest {
  made,
  windowGone,  // closed, or no desktop to ask
  windowMinimised,
  windowOnAnotherDesktop,  // a virtual desktop the user is not on
  windowNotShown,          // withdrawn, or off the screen for another reason
};

class KeyboardFocus {
 public:
  virtual ~KeyboardFocus() = default;
  // The window that typing goes to now; kNoWindow when none takes it or the desktop
  // cannot tell.
  virtual FocusWindow focusedWindow() = 0;
  // Whether window is one of the application's own (never true for kNoWindow).
  virtual bool isOwnWindow(FocusWindow window) = 0;
  // Whether a menu of the application's is open and holds the keyboard, wherever it is
  // drawn: keys typed now miss the focused window.
  virtual bool ownMenuHoldsKeyboard() = 0;
  // Whether another client holds the keyboard (a menu another process draws, such as a
  // tray host's, or one it draws of ours without saying so): keys typed now go to it.
  // Asking may take the keyboard for an instant, so ask only when about to type.
  virtual bool keyboardHeldElsewhere() = 0;
  // Asks the desktop to give the keyboard focus to window. The focus moves later, if at
  // all (focusedWindow() tells). A window that is not on the screen is not asked for:
  // the answer says why.
  virtual FocusRequest requestFocus(FocusWindow window) = 0;
};

}  // namespace platform
