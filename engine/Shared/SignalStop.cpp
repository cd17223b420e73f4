/*
 * Installs process-wide handlers that only write the signal number as one byte into a pipe. A
 * reader thread owned by the object turns the first byte into a stop request and the second into
 * an immediate exit. The destructor puts the old handlers back, then wakes and joins the reader
 * with a zero byte.
 */
#include "engine/Shared/SignalStop.hpp"

#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Error.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace korvane {
namespace {

// The pipe the handler writes to; -1 while no object is alive.
std::atomic<int> gSignalPipe{-1};

// The byte the destructor writes: no signal is 0.
constexpr char kClose = 0;

void onSignal(int signal) {
  // errno is saved and restored because write may change it, and the handler can interrupt code
  // that is about to read errno.
  const int saved = errno;
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

platform::Error setupError(const char* what) {
  return platform::Error(
      "Korvane.SignalStop", errno,
      std::string("Cannot catch the stop signals: ") + what + ": " + std::strerror(errno));
}

}  // namespace

SignalStop::SignalStop(int secondSignalStatus) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any program this process starts with exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw setupError("pipe");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // A full pipe drops the signal's byte rather than block the handler.
  ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);
  try {
    reader_ = std::thread([this, secondSignalStatus] {
      int signals = 0;
      char byte = 0;
      while (true) {
        const auto n = ::read(readFd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file, a read error or the destructor's zero byte ends the thread; SIGINT, SIGTERM
        // and SIGHUP are all nonzero, so none of them reads as kClose.
        if (n <= 0 || byte == kClose) return;
        if (++signals == 1) {
          stop_.request_stop();
        } else {
          // std::_Exit skips what exit() runs: the log's last lines are written here.
          LogConsole::shared().drainFor(LogConsole::exitDrainBound);
          std::_Exit(secondSignalStatus);
        }
      }
    });
  } catch (...) {
    ::close(readFd_);
    ::close(writeFd_);
    throw;
  }
  gSignalPipe.store(writeFd_);
  for (int i = 0; i < 3; ++i) {
    struct sigaction current = {};
    ::sigaction(kSignals[i], nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls the signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    // caught_ marks only the installs that succeeded, so the destructor restores exactly those.
    if (::sigaction(kSignals[i], &action, &previous_[i]) == 0) caught_[i] = true;
  }
}

SignalStop::~SignalStop() {
  for (int i = 0; i < 3; ++i) {
    if (caught_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  // The old handlers are put back and the pipe unpublished first, so later signals no longer reach
  // the reader.
  gSignalPipe.store(-1);
  const char byte = kClose;
  while (::write(writeFd_, &byte, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

}  // namespace korvane
