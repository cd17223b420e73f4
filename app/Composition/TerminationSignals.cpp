#include "app/Composition/TerminationSignals.hpp"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace dictello {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe of the one object that catches the signals, or -1.
std::atomic<int> writeEnd{-1};

void writeSignalByte(int) {
  const int saved = errno;
  const int fd = writeEnd.load();
  const char byte = 1;
  // A full pipe already holds a quit to run.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct TerminationSignals::Notifier {
  explicit Notifier(int fd) : notifier(fd, QSocketNotifier::Read) {}
  QSocketNotifier notifier;
};

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    problem_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  notifier_ = std::make_unique<Notifier>(pipe_[0]);
  const int readEnd = pipe_[0];
  QObject::connect(&notifier_->notifier, &QSocketNotifier::activated, [this, readEnd] {
    char bytes[16];
    bool arrived = false;
    while (::read(readEnd, bytes, sizeof bytes) > 0) arrived = true;
    if (arrived && onSignal_) onSignal_();
  });
  writeEnd.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = writeSignalByte;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) {
    if (::sigaction(number, &action, nullptr) != 0 && problem_.empty()) {
      problem_ = "cannot catch signal " + std::to_string(number) + ": " + std::strerror(errno);
    }
  }
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
  writeEnd.store(-1);
  notifier_.reset();
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace dictello
