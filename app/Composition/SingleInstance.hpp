#pragma once
// One Dictello per user session. The running instance holds an exclusive lock on the file
// "dictello.lock" and listens on the socket "dictello.socket" beside it, in $XDG_RUNTIME_DIR
// (the settings folder when that is unset). A second start finds the lock taken and
// connects to the socket: a connection asks the running instance to show its window. The
// lock goes with the process, so an instance that crashed leaves nothing that keeps the next
// one out; the socket of a crashed instance is replaced by the next holder of the lock.
// Descriptors are closed on exec, so an instance started from this one (a relaunch) does not
// inherit the lock.
// Thread safety: main thread only; listen() needs a QCoreApplication.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace dictello {

class SingleInstance {
 public:
  // $XDG_RUNTIME_DIR when it is set to an absolute path, else the settings folder.
  static std::filesystem::path defaultFolder();

  // Nothing is taken until lock() or lockWithin().
  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock when no other process holds it, and then opens the socket (connections
  // wait there until listen()). False when another instance holds it, or when the lock
  // file cannot be made (the reason is in lastProblem()).
  bool lock();
  // Tries lock() until it succeeds or `seconds` have passed.
  bool lockWithin(double seconds);
  bool isLocked() const;

  // For a start that found the lock taken: connects to the running instance, which then
  // shows its window. Tries for up to `seconds`, since the holder opens its socket a moment
  // after taking the lock. False when it cannot be reached.
  bool askRunningInstanceToShow(double seconds = 2);

  // Runs onShow on the main thread for each request of another start, the ones made before
  // this call included, until release().
  void listen(std::function<void()> onShow);

  // Closes and removes the socket, then lets the lock go.
  void release();

  // Why the lock or the socket could not be had; empty when nothing went wrong.
  const std::string& lastProblem() const { return problem_; }

  std::filesystem::path lockFile() const { return folder_ / "dictello.lock"; }
  std::filesystem::path socketFile() const { return folder_ / "dictello.socket"; }

 private:
  bool openSocket();

  std::filesystem::path folder_;
  int lockFd_ = -1;
  int socketFd_ = -1;
  std::string problem_;
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace dictello
