#pragma once
// For desktop tests on the real display: one QApplication on the xcb platform for the
// whole program, and running its event loop until a condition holds or for a while, in
// real time. Header only: include it only from tests that link Qt Widgets.

#include <QApplication>
#include <QByteArray>

#include <chrono>
#include <functional>

namespace testsupport {

// Runs the Qt event loop until the condition holds or `seconds` of real time have passed.
inline bool processEventsUntil(const std::function<bool()>& condition, double seconds = 30) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void processEventsFor(double seconds) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  processEventsUntil([&] { return Clock::now() >= end; }, seconds + 1);
}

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
