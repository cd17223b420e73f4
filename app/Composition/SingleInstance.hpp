#pragma once
// One Dictello per user session. The running instance holds an exclusive lock on the file
// "dictello.lock" and listens on the socket "dictello.socket" beside it, in $XDG_RUNTIME_DIR
// (the settings folder when that is unset). A second start finds the lock taken and
// connects to the socket and writes a show request, which the running instance reads before
// it closes the connection and shows its window. The lock file holds the holder's process
// id, and a mark once it has started to quit, for an instance a relaunch started to wait
// on. The lock goes with the process, so an instance that crashed leaves nothing that
// keeps the next one out; the socket of a crashed instance is replaced by the next holder
// of the lock.
// Descriptors are closed on exec, so an instance started from this one (a relaunch) does not
// inherit the lock.
// Thread safety: main thread only; listen() needs a QCoreApplication.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace dictello {

class SingleInstance {
 public:
  // $XDG_RUNTIME_DIR when it is set to an absolute path, else the settings folder.
  static std::filesystem::path defaultFolder();

  // The time that bounds the waits, and how a wait passes between two tries: real time,
  // unless a test gives its own.
  struct Pacing {
    std::function<double()> now;        // seconds, never going back
    std::function<void(double)> pause;  // lets about that many seconds pass
    static Pacing realTime();
  };

  // Nothing is taken until lock() or lockOnceQuit().
  explicit SingleInstance(std::filesystem::path folder, Pacing pacing = Pacing::realTime());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock when no other process holds it, and then opens the socket (connections
  // wait there until listen()). False when another instance holds it, or when the lock
  // file cannot be made (the reason is in lastProblem()).
  bool lock();
  // How long a start waits for an instance that is quitting to end, in seconds. A quit
  // takes at most some 5 s (the dictation it finishes, the work it stops, the clipboard
  // it hands over): one that takes longer is stuck, and the start gives up.
  static constexpr double kQuitWaitSeconds = 30;

  // For an instance a relaunch started: tries lock() until it succeeds. While `previous`
  // (the process that relaunched this one) is alive and holds the lock marked as quitting,
  // it waits up to `quitSeconds` from the call for it to end; otherwise it gives up once
  // `seconds` have passed. False when it gave up (holderStillQuitting() then names the
  // holder when it was still quitting) or the lock file cannot be made.
  bool lockOnceQuit(std::optional<pid_t> previous, double seconds,
                    double quitSeconds = kQuitWaitSeconds);
  bool isLocked() const;

  // What a start that no relaunch made comes to.
  enum class Start {
    locked,         // it holds the lock and runs
    shown,          // the running instance was asked to show its window
    running,        // another instance runs and could not be reached
    failed,         // the lock file cannot be made (lastProblem() says why)
    stillQuitting,  // the holder was still quitting when the wait gave up
                    // (holderStillQuitting() names it)
  };
  // For a start that no relaunch made: takes the lock when it is free. While the instance
  // that holds it is quitting, waits up to `quitSeconds` for it to end (onWaiting runs
  // once, as the wait begins), and takes the lock then; otherwise asks that instance to
  // show its window (askRunningInstanceToShow(seconds)). An instance that starts to quit,
  // or ends, while it is asked is waited for, or followed, in the same way.
  Start lockOrShowRunning(double seconds = 2, const std::function<void()>& onWaiting = {},
                          double quitSeconds = kQuitWaitSeconds);

  // The process a wait gave up on while it was still quitting; empty after any other end.
  std::optional<pid_t> holderStillQuitting() const { return stillQuitting_; }

  // For a start that found the lock taken: connects to the running instance and writes it
  // a show request; a request written whole counts as delivered. Tries for up to `seconds`,
  // since the holder opens its socket a moment after taking the lock, and never waits past
  // them, whatever the holder does. False when it cannot be reached.
  bool askRunningInstanceToShow(double seconds = 2);

  // Runs onShow on the main thread for each request of another start, the ones made before
  // this call included, until release().
  void listen(std::function<void()> onShow);

  // Says that this holder has started to quit: it answers no more requests (the socket
  // closes), and a start waiting in lockOnceQuit or lockOrShowRunning waits for it to end.
  // Once is enough; a later call changes nothing.
  void markQuitting();

  // Closes and removes the socket, then lets the lock go.
  void release();

  // Why the lock or the socket could not be had; empty when nothing went wrong.
  const std::string& lastProblem() const { return problem_; }

  std::filesystem::path lockFile() const { return folder_ / "dictello.lock"; }
  std::filesystem::path socketFile() const { return folder_ / "dictello.socket"; }

 private:
  bool openSocket();
  void closeSocket();
  // The holder of the lock, when it has marked itself as quitting and is alive.
  std::optional<pid_t> quittingHolder() const;

  std::filesystem::path folder_;
  Pacing pacing_;
  int lockFd_ = -1;
  int socketFd_ = -1;
  std::string problem_;
  std::optional<pid_t> stillQuitting_;
  bool markedQuitting_ = false;
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace dictello
