#pragma once
// Turns SIGINT, SIGTERM and SIGHUP (Control-C, a kill, a closed terminal) into a stop
// request, for the engine's commands: the first one requests a stop on the token, the
// second ends the process at once with `secondSignalStatus`, for a stop that does not come
// (once the engine's log has written out what it holds, for at most
// LogConsole::exitDrainBound).
// The handlers are the process's, so a signal is caught whichever thread it reaches: the
// math library's worker threads, made before main, never blocked them. The handler only
// writes a byte into a pipe; a thread of the object's own reads it and requests the stop.
// A signal ignored when the object is made (under nohup, in a background job) stays
// ignored.
// One object at a time in the process; its destructor gives the signals the dispositions
// they had before. Thread safety: token() and stopRequested() from any thread.

#include <csignal>
#include <stop_token>
#include <thread>

namespace korvane {

class SignalStop {
 public:
  // Throws platform::Error when the pipe cannot be made, std::system_error when its thread
  // cannot start.
  explicit SignalStop(int secondSignalStatus = 130);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const noexcept { return stop_.get_token(); }
  bool stopRequested() const noexcept { return stop_.stop_requested(); }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

  std::stop_source stop_;
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction previous_[3] = {};
  bool caught_[3] = {};
  std::thread reader_;
};

}  // namespace korvane
