#pragma once
// For tests that run a Qt event loop: runs it until a condition holds, up to a bound of
// real time that only a broken test reaches. The condition is asked once per turn, so it
// may consume what it looks at (read a process's output, say). Header only: include it
// only from tests that link Qt.

#include <QCoreApplication>
#include <QElapsedTimer>

namespace testsupport {

template <typename Done>
bool runEventsUntil(Done done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    if (done()) return true;
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

}  // namespace testsupport
