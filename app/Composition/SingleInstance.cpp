#include "app/Composition/SingleInstance.hpp"

#include "platform/base/Environment.hpp"
#include "platform/desktop/qt/QtUserDefaults.hpp"

#include <QSocketNotifier>

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace dictello {
namespace {

// How often a waiting start tries again.
constexpr std::chrono::milliseconds kRetryInterval{50};

bool socketAddress(const std::filesystem::path& file, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = file.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

template <class Attempt>
bool retryFor(double seconds, Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (true) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace

struct SingleInstance::Listener {
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void()> onShow;
};

std::filesystem::path SingleInstance::defaultFolder() {
  if (auto runtime = platform::environmentValue("XDG_RUNTIME_DIR");
      runtime && std::filesystem::path(*runtime).is_absolute()) {
    return *runtime;
  }
  return platform::QtUserDefaults::defaultFile().parent_path();
}

SingleInstance::SingleInstance(std::filesystem::path folder) : folder_(std::move(folder)) {}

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
  openSocket();
  return true;
}

bool SingleInstance::lockWithin(double seconds) {
  return retryFor(seconds, [this] { return lock() || !problem_.empty(); }) && isLocked();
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
  return retryFor(seconds, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (sent) {
      static constexpr char request[] = "show\n";
      sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) >= 0;
    }
    ::close(fd);
    return sent;
  });
}

void SingleInstance::listen(std::function<void()> onShow) {
  if (socketFd_ < 0) return;
  listener_ = std::make_unique<Listener>();
  listener_->onShow = std::move(onShow);
  listener_->notifier = std::make_unique<QSocketNotifier>(socketFd_, QSocketNotifier::Read);
  Listener* listener = listener_.get();
  const int server = socketFd_;
  QObject::connect(listener->notifier.get(), &QSocketNotifier::activated, [listener, server] {
    // Every connection waiting is one request; what it sends does not matter.
    bool any = false;
    while (true) {
      const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      ::close(client);
      any = true;
    }
    if (any && listener->onShow) listener->onShow();
  });
}

void SingleInstance::release() {
  listener_.reset();
  if (socketFd_ >= 0) {
    ::unlink(socketFile().c_str());
    ::close(socketFd_);
    socketFd_ = -1;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

}  // namespace dictello
