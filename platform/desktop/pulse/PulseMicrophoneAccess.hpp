#pragma once
// Microphone authorisation on Linux, where no per-application permission exists: the
// microphone counts as authorised when the audio server has a usable capture source, and
// as denied when it has none (or cannot be reached). A request answers at once.
// Owns a connection of its own to the audio server for the question.
// Thread safety: any thread.

#include "platform/desktop/MicrophoneAccess.hpp"
#include "platform/desktop/pulse/PulseAudioInput.hpp"

namespace platform {

class PulseMicrophoneAccess final : public MicrophoneAccess {
 public:
  MicrophoneAuthorization authorizationStatus() const override;
  void requestAccess(std::function<void(bool granted)> done) override;

 private:
  mutable PulseAudioInput probe_;
};

}  // namespace platform
