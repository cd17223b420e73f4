#pragma once
// Running the Qt event loop of a program that drives the real display: until a condition
// holds or for a while, in real time.
// Header only: include it only from programs that link Qt Widgets.
// Thread safety: the GUI thread only.

#include <QApplication>

#include <chrono>
#include <functional>

namespace desktopdrive {

// Runs the Qt event loop until the condition holds or `seconds` of real time have passed;
// returns whether it held.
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

}  // namespace desktopdrive
