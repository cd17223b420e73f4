#include "app/Composition/TerminationSignals.hpp"

#include "engine/Shared/AppLogger.hpp"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace dictello {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The write ends of the pipes of the one object that catches the signals, or -1.
std::atomic<int> writeEnd{-1};
std::atomic<int> watchEnd{-1};
// Whether a signal has come since the object was made: only the first arms the watchdog.
std::atomic<bool> signalled{false};
// What each signal did before the object caught it; whether it caught it.
struct sigaction previous[kSignalCount];
bool caught[kSignalCount] = {};

void catchSignal(int number) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a quit to run.
  if (const int fd = writeEnd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  if (!signalled.exchange(true)) {
    const char signal = static_cast<char>(number);
    if (const int fd = watchEnd.load(); fd >= 0) (void)!::write(fd, &signal, 1);
  }
  errno = saved;
}

void takeDefaultAction(int number) {
  // The default action skips what exit() runs: the engine's last lines (what the quit did
  // meanwhile) are written first, within their own short bound.
  korvane::LogConsole::shared().drainFor(korvane::LogConsole::exitDrainBound);
  static const char text[] =
      "Dictello: the quit that a signal started has not ended in time; ending now\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace

struct TerminationSignals::Notifier {
  explicit Notifier(int fd) : notifier(fd, QSocketNotifier::Read) {}
  QSocketNotifier notifier;
};

TerminationSignals::TerminationSignals(double quitBound, Overdue overdue)
    : overdue_(overdue ? std::move(overdue) : Overdue(takeDefaultAction)) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(watchPipe_, O_CLOEXEC) != 0) {
    problem_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (int* fd : {&pipe_[0], &pipe_[1], &watchPipe_[0], &watchPipe_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return;
  }
  ::fcntl(watchPipe_[1], F_SETFL, O_NONBLOCK);
  signalled.store(false);
  writeEnd.store(pipe_[1]);
  watchEnd.store(watchPipe_[1]);
  try {
    watchdog_ = std::thread([this, quitBound] { watch(quitBound); });
  } catch (const std::system_error& error) {
    // The signals still quit; only a quit that hangs is not ended.
    problem_ = std::string("cannot start the quit's watchdog: ") + error.what();
  }
  struct sigaction action {};
  action.sa_handler = catchSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    caught[i] = false;
    if (::sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
    // nohup, or a parent that wants this signal to pass us by.
    if (previous[i].sa_handler == SIG_IGN) continue;
    if (::sigaction(kSignals[i], &action, nullptr) == 0) {
      caught[i] = true;
    } else if (problem_.empty()) {
      problem_ = "cannot catch signal " + std::to_string(kSignals[i]) + ": " + std::strerror(errno);
    }
  }
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (caught[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    caught[i] = false;
  }
  writeEnd.store(-1);
  watchEnd.store(-1);
  if (watchdog_.joinable()) {
    const char stop = 0;
    (void)!::write(watchPipe_[1], &stop, 1);
    watchdog_.join();
  }
  notifier_.reset();
  for (int fd : {pipe_[0], pipe_[1], watchPipe_[0], watchPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TerminationSignals::deliverTo(std::function<void()> onSignal) {
  onSignal_ = std::move(onSignal);
  if (!onSignal_) {
    notifier_.reset();
    return;
  }
  if (notifier_ || pipe_[0] < 0) return;
  notifier_ = std::make_unique<Notifier>(pipe_[0]);
  const int readEnd = pipe_[0];
  QObject::connect(&notifier_->notifier, &QSocketNotifier::activated, [this, readEnd] {
    char bytes[16];
    bool arrived = false;
    while (::read(readEnd, bytes, sizeof bytes) > 0) arrived = true;
    if (arrived && onSignal_) onSignal_();
  });
}

void TerminationSignals::watch(double quitBound) {
  const int readEnd = watchPipe_[0];
  char signal = 0;
  for (;;) {
    const ssize_t n = ::read(readEnd, &signal, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  if (signal == 0) return;  // the object goes
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(quitBound > 0 ? quitBound : 0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd wake{readEnd, POLLIN, 0};
    const int ready = ::poll(&wake, 1, static_cast<int>(left));
    if (ready > 0) return;  // the object goes, the quit with it
    if (ready < 0 && errno != EINTR) return;
  }
  overdue_(signal);
}

}  // namespace dictello
