#pragma once
// Serialises the desktop tests that use what the whole X display shares: the keyboard
// (injected keys reach every watcher), the clipboard and the input focus. Tests run in
// parallel processes, so the lock is a file lock, in the test session's folder when
// there is one. Hold one for the whole test; it waits until no other test holds it.

#include <string>

namespace testsupport {

class DesktopLock {
 public:
  DesktopLock();
  ~DesktopLock();
  DesktopLock(const DesktopLock&) = delete;
  DesktopLock& operator=(const DesktopLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace testsupport
