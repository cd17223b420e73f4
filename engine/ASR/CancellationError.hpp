#pragma once
// The error a recognition ends with when its stop token was triggered: thrown at the
// next cancellation check (before each model run, each decoding step, each window), and
// in place of the model runtime's own error for a stopped load or prediction.
// An immutable value.

#include "platform/base/Error.hpp"

#include <stop_token>

namespace korvane {

class CancellationError : public platform::Error {
 public:
  CancellationError()
      : platform::Error("Korvane.CancellationError", 1, "The operation was cancelled.") {}
};

// Throws CancellationError when a stop was requested on the token.
inline void checkCancellation(const std::stop_token& stopToken) {
  if (stopToken.stop_requested()) throw CancellationError();
}

// Call only inside a catch block around a call that was handed `stopToken`: whether the
// error in flight ends a stopped operation, because it says so itself (the model runtime's
// error for a stopped load or prediction) or because a stop was requested meanwhile.
inline bool stoppedInFlight(const std::stop_token& stopToken) {
  if (stopToken.stop_requested()) return true;
  try {
    throw;
  } catch (const platform::Error& e) {
    return e.isStop();
  } catch (...) {
    return false;
  }
}

// Call only inside a catch block, as above: a stop becomes CancellationError; any other error
// is thrown on as it is.
[[noreturn]] inline void rethrowStopAsCancellation(const std::stop_token& stopToken) {
  if (stoppedInFlight(stopToken)) throw CancellationError();
  throw;
}

}  // namespace korvane
