#pragma once
// Microphone authorisation on Linux, where no per-application permission exists: the
// microphone counts as authorised when the audio server has a usable capture source (the
// one the application records from), and as denied when it has none (or cannot be
// reached). A request answers at once.
// Owns a connection of its own to the audio server for the question.
// Thread safety: any thread.

#include "platform/desktop/MicrophoneAccess.hpp"
#include "platform/desktop/pulse/PulseAudioInput.hpp"

#include <string>
#include <utility>

namespace platform {

class PulseMicrophoneAccess final : public MicrophoneAccess {
 public:
  // sourceName: the capture source asked about; empty for the server's default source.
  explicit PulseMicrophoneAccess(std::string sourceName = {}) : probe_(std::move(sourceName)) {}

  MicrophoneAuthorization authorizationStatus() const override;
  void requestAccess(std::function<void(bool granted)> done) override;

 private:
  mutable PulseAudioInput probe_;
};

}  // namespace platform
