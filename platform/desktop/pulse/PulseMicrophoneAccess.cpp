/*
 * Answers microphone permission by probing the audio server through its own PulseAudioInput:
 * problem runs a fresh checkInput on each call, authorizationStatus and requestAccess derive their
 * answers from it, and each distinct failure description is logged once.
 */
#include "platform/desktop/pulse/PulseMicrophoneAccess.hpp"

namespace platform {

MicrophoneAuthorization PulseMicrophoneAccess::authorizationStatus() const {
  return problem() ? MicrophoneAuthorization::denied : MicrophoneAuthorization::authorized;
}

void PulseMicrophoneAccess::requestAccess(std::function<void(bool granted)> done) {
  const bool granted = authorizationStatus() == MicrophoneAuthorization::authorized;
  if (done) done(granted);
}

std::optional<MicrophoneProblem> PulseMicrophoneAccess::problem() const {
  PulseAudioInput::InputCheck check = probe_.checkInput();
  const bool usable = check.format.sampleRate > 0 && check.format.channelCount > 0;
  if (usable) return std::nullopt;
  if (!check.problem) {
    // A format that is empty but has no reason attached still counts as having no capture source.
    check.problem = MicrophoneProblem{MicrophoneProblem::Kind::noCaptureSource, {}, {}};
  }
  if (log_) {
    const std::string description = check.problem->description();
    std::lock_guard lock(logMutex_);
    if (logged_.insert(description).second) log_("[Microphone] Not available: " + description);
  }
  return check.problem;
}

}  // namespace platform
