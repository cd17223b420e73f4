#pragma once
// Which of the process's Qt windows are the application's own, for the keyboard focus:
// the application marks each window it makes (a window whose parent is marked, a dialog,
// counts too). Windows it does not mark, such as a test's own text field in the same
// process, are other applications' as far as the focus goes.
// Thread safety: main thread only.

#include <cstdint>

class QWidget;

namespace platform {

struct QtOwnWindows {
  static void mark(QWidget& window);
  // Whether the native window with this id is a marked window, or one of its dialogs.
  static bool isOwnWindow(std::uint64_t nativeWindow);
  // Whether a marked popup (a menu) is open: Qt has it grab the keyboard.
  static bool menuOpen();
};

}  // namespace platform
