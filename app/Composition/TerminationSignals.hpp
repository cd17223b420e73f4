#pragma once
// Turns SIGTERM, SIGINT and SIGHUP (a session manager's logout, Control-C, a closed
// terminal) into a call on the main thread, so that they end the application through its
// own quit, which hands the clipboard over, rather than on the spot. The signal handler
// only writes a byte into a pipe; a socket notifier of the Qt event loop reads what came
// and runs the callback (once for the signals that came together; the quit it starts
// ignores the later ones).
// One object at a time in the process: its destructor gives the signals their default
// actions back. Thread safety: main thread only; make it after the QCoreApplication.

#include <functional>
#include <memory>
#include <string>

namespace dictello {

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Why the signals could not be caught (they then keep their default actions); empty
  // when they are.
  const std::string& lastProblem() const { return problem_; }

 private:
  struct Notifier;
  std::function<void()> onSignal_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<Notifier> notifier_;
  std::string problem_;
};

}  // namespace dictello
