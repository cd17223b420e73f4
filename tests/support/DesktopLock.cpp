/*
 * Takes an exclusive flock on dictello-desktop.lock in the DICTELLO_SESSION_DIR folder, or in /tmp
 * when that is unset or empty, blocking while another process holds it; closing the descriptor in
 * the destructor releases it.
 */
#include "tests/support/DesktopLock.hpp"

#include "platform/base/Environment.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {

DesktopLock::DesktopLock() {
  const auto session = platform::environmentValue("DICTELLO_SESSION_DIR");
  const std::string path =
      (session && !session->empty() ? *session : std::string("/tmp")) + "/dictello-desktop.lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open the desktop lock " + path);
  // A signal interrupting the wait retries it.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot take the desktop lock " + path);
  }
}

DesktopLock::~DesktopLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace testsupport
