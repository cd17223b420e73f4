#pragma once
// Which of the process's Qt windows are the application's own, for the keyboard focus:
// the application marks each window it makes (a window whose parent is marked, a dialog,
// counts too). Windows it does not mark, such as a test's own text field in the same
// process, are other applications' as far as the focus goes.
// A marked menu may be drawn by another process: a tray host that shows the tray icon's
// menu over D-Bus. Qt then passes the host's reports on as the menu's aboutToShow and
// aboutToHide. Some hosts report only the opening, so a report of one counts for
// hostReportHold seconds at most; the host's keyboard grab tells the rest (see
// X11KeyboardGrab).
// Thread safety: main thread only.

#include <cstdint>

class QWidget;

namespace platform {

class Clock;

struct QtOwnWindows {
  static constexpr double hostReportHold = 1.0;

  static void mark(QWidget& window);
  // Whether the native window with this id is a marked window, or one of its dialogs.
  static bool isOwnWindow(std::uint64_t nativeWindow);
  // Whether a marked popup (a menu) is open in this process, where Qt has it grab the
  // keyboard, or a marked menu's host reported it opening and has not reported it closed.
  static bool menuOpen();
  // The clock the host's reports are timed by (not owned; it must outlive its use);
  // nullptr for the system's own.
  static void useClock(const Clock* clock);
};

}  // namespace platform
