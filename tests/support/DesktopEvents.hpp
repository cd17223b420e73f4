#pragma once
// For desktop tests on the real display: one QApplication on the xcb platform for the
// whole program, and running its event loop until a condition holds or for a while, in
// real time (the desktop-driving library's, which the demo uses as well). Header only:
// include it only from tests that link Qt Widgets.

#include "tools/desktopdrive/EventLoop.hpp"

#include <QApplication>
#include <QByteArray>

namespace testsupport {

using desktopdrive::processEventsFor;
using desktopdrive::processEventsUntil;

// The program's QApplication on the real display (-platform xcb, whatever the
// environment says).
inline QApplication& desktopApplication() {
  static int argc = 1;
  static char name[] = "desktop-test";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "xcb");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace testsupport
