#pragma once
// Turns SIGTERM, SIGINT and SIGHUP (a session manager's logout, Control-C, a closed
// terminal) into a call on the main thread, so that they end the application through its
// own quit, which hands the clipboard over, rather than on the spot. The signal handler
// only writes a byte into a pipe; a socket notifier of the Qt event loop reads what came
// and runs the callback (once for the signals that came together; the quit it starts
// ignores the later ones).
// The signals stay caught for the object's whole life, also while nothing is delivered
// (before deliverTo, and once it is given nothing back): a signal then starts nothing,
// and a second one does not cut the quit short. A signal that was ignored when the object
// was made (a start under nohup) stays ignored.
// A watchdog thread gives the quit that the first signal starts `quitBound` seconds; past
// them it ends the process with that signal's default action, even when the main thread
// is blocked and never reads the pipe, once the engine's log has written out the lines it
// still holds (for at most korvane::LogConsole::exitDrainBound more).
// One object at a time in the process: its destructor stops the watchdog and gives the
// signals the dispositions they had before. Thread safety: main thread only.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace dictello {

class TerminationSignals {
 public:
  // What the watchdog does at the bound, on its own thread: the signal's default action
  // when empty.
  using Overdue = std::function<void(int signal)>;

  explicit TerminationSignals(double quitBound, Overdue overdue = {});
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // From now on the signals run onSignal on the Qt event loop (make the QCoreApplication
  // first), at its next turn for those that came before; nullptr stops that (before the
  // QCoreApplication goes).
  void deliverTo(std::function<void()> onSignal);

  // Why the signals could not be caught (they then keep their default actions), or why
  // the watchdog could not start (a quit that hangs then stays); empty when all is well.
  const std::string& lastProblem() const { return problem_; }

 private:
  struct Notifier;
  void watch(double quitBound);

  std::function<void()> onSignal_;
  Overdue overdue_;
  int pipe_[2] = {-1, -1};
  // The first signal's number goes to the watchdog; a zero byte stops it.
  int watchPipe_[2] = {-1, -1};
  std::thread watchdog_;
  std::unique_ptr<Notifier> notifier_;
  std::string problem_;
};

}  // namespace dictello
