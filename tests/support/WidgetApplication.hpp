#pragma once
// The one QApplication of a widget test program, made on first use and kept for the whole
// run (Qt allows one per process and none after it is gone). The platform is the one in
// QT_QPA_PLATFORM; view tests set it to offscreen. Header only: include it only from tests
// that link Qt Widgets.

#include <QApplication>

namespace testsupport {

inline QApplication& widgetApplication() {
  static int argc = 1;
  static char name[] = "widget-test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    auto* made = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return made;
  }();
  return *application;
}

}  // namespace testsupport
