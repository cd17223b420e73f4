#pragma once
// Microphone authorisation on Linux, where no per-application permission exists: the
// microphone counts as authorised when the audio server has a usable capture source (the
// one the application records from), and as denied when it has none (or cannot be
// reached), each distinct reason logged once. A request answers at once.
// Owns a connection of its own to the audio server for the question.
// Thread safety: any thread.

#include "platform/desktop/MicrophoneAccess.hpp"
#include "platform/desktop/pulse/PulseAudioInput.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace platform {

class PulseMicrophoneAccess final : public MicrophoneAccess {
 public:
  using LogSink = std::function<void(const std::string&)>;
  // sourceName: the capture source asked about; empty for the server's default source.
  // log receives one line per distinct reason for an answer other than authorised; may be
  // empty.
  explicit PulseMicrophoneAccess(std::string sourceName = {}, LogSink log = {})
      : probe_(std::move(sourceName)), log_(std::move(log)) {}

  MicrophoneAuthorization authorizationStatus() const override;
  void requestAccess(std::function<void(bool granted)> done) override;
  std::optional<MicrophoneProblem> problem() const override;

 private:
  mutable PulseAudioInput probe_;
  LogSink log_;
  mutable std::mutex logMutex_;
  mutable std::set<std::string> logged_;  // guarded by logMutex_
};

}  // namespace platform
