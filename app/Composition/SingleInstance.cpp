#include "app/Composition/SingleInstance.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/base/Environment.hpp"
#include "platform/desktop/qt/QtUserDefaults.hpp"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace dictello {
namespace {

// How often a waiting start tries again, in seconds.
constexpr double kRetryInterval = 0.05;
// What a second start writes, and what the running instance reads as its request.
constexpr std::string_view kShowRequest = "show\n";
// How long the running instance keeps a connection that has not sent its request yet.
constexpr int kRequestWaitMs = 2000;
// Written after the holder's process id in the lock file once it has started to quit.
constexpr std::string_view kQuittingMark = " quitting";

bool socketAddress(const std::filesystem::path& file, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = file.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Tries until attempt() succeeds or the deadline has passed.
template <class Attempt>
bool retryUntil(const SingleInstance::Pacing& pacing, double deadline, Attempt attempt) {
  while (true) {
    if (attempt()) return true;
    const double left = deadline - pacing.now();
    if (left <= 0) return false;
    pacing.pause(std::min(kRetryInterval, left));
  }
}

// Waits until fd is ready for `events`, up to the deadline.
bool readyBefore(const SingleInstance::Pacing& pacing, int fd, short events, double deadline) {
  while (true) {
    const double left = deadline - pacing.now();
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(left * 1000) + 1);
    if (got > 0) return (ready.revents & events) != 0;
    if (got < 0 && errno != EINTR) return false;
  }
}

// One attempt of a second start: connects without blocking and writes the request whole,
// both before the deadline.
bool sendShowRequest(const SingleInstance::Pacing& pacing, const sockaddr_un& address,
                     double deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS && readyBefore(pacing, fd, POLLOUT, deadline)) {
    int error = 0;
    socklen_t size = sizeof error;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  std::size_t written = 0;
  while (connected && written < kShowRequest.size()) {
    const ssize_t sent =
        ::send(fd, kShowRequest.data() + written, kShowRequest.size() - written, MSG_NOSIGNAL);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && errno == EAGAIN && readyBefore(pacing, fd, POLLOUT, deadline)) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return written == kShowRequest.size();
}

bool processIsAlive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

SingleInstance::Pacing SingleInstance::Pacing::realTime() {
  return {
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

// The connections of other starts whose request has not all come yet, each with what it
// sent so far.
struct SingleInstance::Listener {
  struct Connection {
    std::string received;
    std::unique_ptr<QSocketNotifier> notifier;
  };

  ~Listener() {
    for (auto& [fd, connection] : connections) {
      connection->notifier.reset();
      ::close(fd);
    }
  }

  // Reads what fd has sent; once its request is whole, or it sent something else or went
  // away, closes it, and runs onShow for a request.
  void read(int fd) {
    auto found = connections.find(fd);
    if (found == connections.end()) return;
    std::string& received = found->second->received;
    bool ended = false;
    char buffer[16];
    while (received.size() < kShowRequest.size()) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        ended = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
    const bool whole = received.size() >= kShowRequest.size();
    const bool isRequest = whole && received.compare(0, kShowRequest.size(), kShowRequest) == 0;
    if (!ended && !whole && kShowRequest.compare(0, received.size(), received) == 0) return;
    // onShow may end the listening, and this listener with it.
    const auto show = isRequest ? onShow : std::function<void()>();
    drop(fd, found->second.get());
    if (show) show();
  }

  // Closes fd, when it still is `connection`'s.
  void drop(int fd, const Connection* connection) {
    auto found = connections.find(fd);
    if (found == connections.end() || found->second.get() != connection) return;
    // Called from the notifier's own signal: it goes once that has returned.
    found->second->notifier->setEnabled(false);
    found->second->notifier.release()->deleteLater();
    connections.erase(found);
    ::close(fd);
  }

  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void()> onShow;
  std::map<int, std::unique_ptr<Connection>> connections;
};

std::filesystem::path SingleInstance::defaultFolder() {
  if (auto runtime = platform::environmentValue("XDG_RUNTIME_DIR");
      runtime && std::filesystem::path(*runtime).is_absolute()) {
    return *runtime;
  }
  return platform::QtUserDefaults::defaultFile().parent_path();
}

SingleInstance::SingleInstance(std::filesystem::path folder, Pacing pacing)
    : folder_(std::move(folder)), pacing_(std::move(pacing)) {}

SingleInstance::~SingleInstance() {
  release();
}

bool SingleInstance::isLocked() const {
  return lockFd_ >= 0;
}

bool SingleInstance::lock() {
  if (isLocked()) return true;
  problem_.clear();
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  const int fd = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem_ = "cannot open " + lockFile().string() + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      problem_ = "cannot lock " + lockFile().string() + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  // Who holds the lock, for an instance that waits for this one to quit.
  const std::string holder = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, holder.data(), holder.size(), 0) < 0) {
    problem_ = "cannot write " + lockFile().string() + ": " + std::strerror(errno);
  }
  openSocket();
  return true;
}

std::optional<pid_t> SingleInstance::quittingHolder() const {
  const int fd = ::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[64];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // "<pid> quitting\n"; the holder's id alone while it runs.
  const char* end = text + got;
  pid_t holder = 0;
  const auto [stop, error] = std::from_chars(text, end, holder);
  const std::string expected = std::string(kQuittingMark) + "\n";
  if (error != std::errc() ||
      std::string_view(stop, static_cast<std::size_t>(end - stop)) != expected ||
      !processIsAlive(holder)) {
    return std::nullopt;
  }
  return holder;
}

bool SingleInstance::lockOnceQuit(std::optional<pid_t> previous, double seconds,
                                  double quitSeconds) {
  stillQuitting_.reset();
  const double start = pacing_.now();
  while (true) {
    if (lock()) return true;
    if (!problem_.empty()) return false;
    const bool quitting = previous && quittingHolder() == previous;
    const double left = start + (quitting ? quitSeconds : seconds) - pacing_.now();
    if (left <= 0) {
      if (quitting) stillQuitting_ = previous;
      return false;
    }
    pacing_.pause(std::min(kRetryInterval, left));
  }
}

SingleInstance::Start SingleInstance::lockOrShowRunning(double seconds,
                                                        const std::function<void()>& onWaiting,
                                                        double quitSeconds) {
  std::optional<double> waitStart;
  while (true) {
    if (lock()) return Start::locked;
    if (!problem_.empty()) return Start::failed;
    if (const auto holder = quittingHolder()) {
      if (!waitStart && onWaiting) onWaiting();
      if (!waitStart) waitStart = pacing_.now();
      const double left = *waitStart + quitSeconds - pacing_.now();
      if (lockOnceQuit(holder, 0, std::max(left, 0.0))) return Start::locked;
      if (!problem_.empty()) return Start::failed;
      if (stillQuitting_) return Start::stillQuitting;
      // Another instance took the lock as that one let it go.
      continue;
    }
    if (askRunningInstanceToShow(seconds)) return Start::shown;
    // Not reached: the holder may have started to quit, or ended, meanwhile.
    if (lock()) return Start::locked;
    if (!problem_.empty()) return Start::failed;
    if (!quittingHolder()) return Start::running;
  }
}

void SingleInstance::markQuitting() {
  if (lockFd_ < 0 || markedQuitting_) return;
  markedQuitting_ = true;
  closeSocket();
  // The same id, longer: a reader sees the old text or the new, never less than the id.
  const std::string holder = std::to_string(::getpid()) + std::string(kQuittingMark) + "\n";
  if (::pwrite(lockFd_, holder.data(), holder.size(), 0) < 0) {
    Logger::log("[Dictello] Cannot mark the single-instance lock as quitting: %@",
                std::string(std::strerror(errno)));
  }
}

bool SingleInstance::openSocket() {
  sockaddr_un address;
  if (!socketAddress(socketFile(), address)) {
    problem_ = "the socket path " + socketFile().string() + " is too long";
    return false;
  }
  // Only the lock's holder gets here: a file left by an instance that crashed is stale.
  ::unlink(socketFile().c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    problem_ = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // Only the user may connect. Nothing else runs yet, so the process-wide mask may change.
  const mode_t previousMask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previousMask);
  if (!bound || ::listen(fd, 8) != 0) {
    problem_ = "cannot listen on " + socketFile().string() + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socketFd_ = fd;
  return true;
}

bool SingleInstance::askRunningInstanceToShow(double seconds) {
  sockaddr_un address;
  if (!socketAddress(socketFile(), address)) return false;
  const double deadline = pacing_.now() + seconds;
  return retryUntil(pacing_, deadline, [&] { return sendShowRequest(pacing_, address, deadline); });
}

void SingleInstance::listen(std::function<void()> onShow) {
  if (socketFd_ < 0) return;
  listener_ = std::make_unique<Listener>();
  listener_->onShow = std::move(onShow);
  listener_->notifier = std::make_unique<QSocketNotifier>(socketFd_, QSocketNotifier::Read);
  Listener* listener = listener_.get();
  const int server = socketFd_;
  QObject::connect(listener->notifier.get(), &QSocketNotifier::activated, [listener, server] {
    // Each connection is read until its request is whole: closed before the other start
    // has written, it would fail there and ask again.
    while (true) {
      const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) break;
      auto connection = std::make_unique<Listener::Connection>();
      const Listener::Connection* key = connection.get();
      connection->notifier = std::make_unique<QSocketNotifier>(client, QSocketNotifier::Read);
      QObject::connect(connection->notifier.get(), &QSocketNotifier::activated,
                       [listener, client] { listener->read(client); });
      // One that never sends its request is not kept for ever.
      QTimer::singleShot(kRequestWaitMs, connection->notifier.get(),
                         [listener, client, key] { listener->drop(client, key); });
      // Read once it has sent, at a later turn of the event loop: onShow may end the
      // listening, which must not happen while this loop still runs.
      listener->connections[client] = std::move(connection);
    }
  });
}

void SingleInstance::closeSocket() {
  listener_.reset();
  if (socketFd_ >= 0) {
    ::unlink(socketFile().c_str());
    ::close(socketFd_);
    socketFd_ = -1;
  }
}

void SingleInstance::release() {
  closeSocket();
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  markedQuitting_ = false;
}

}  // namespace dictello
