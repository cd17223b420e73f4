/*
 * Answers microphone requests either at once, with the set automatic answer, or later through
 * answerPending; every answer also sets the status.
 */
#include "platform/desktop/fake/FakeMicrophoneAccess.hpp"

namespace platform {

void FakeMicrophoneAccess::requestAccess(std::function<void(bool granted)> done) {
  ++requests_;
  if (automaticAnswer_) {
    answer(*automaticAnswer_, done);
  } else {
    pending_.push_back(std::move(done));
  }
}

// Moves the list out first, so a callback that requests again waits for the next call.
void FakeMicrophoneAccess::answerPending(bool granted) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& done : pending) answer(granted, done);
}

void FakeMicrophoneAccess::answer(bool granted, const std::function<void(bool)>& done) {
  status_ = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
  if (done) done(granted);
}

}  // namespace platform
