#pragma once
// The error a recognition ends with when its stop token was triggered: thrown at the
// next cancellation check (before each model run, each decoding step, each window).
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

}  // namespace korvane
