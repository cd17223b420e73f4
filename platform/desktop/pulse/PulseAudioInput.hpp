#pragma once
// The audio input on PulseAudio (or PipeWire's PulseAudio server): the default source (or
// a named one) recorded at the source's own rate and channel count as 32-bit floats, on
// libpulse's threaded main loop, which is the audio thread. Samples are regrouped into
// buffers of exactly the tap's frame count (gaps in the stream become silence) and handed
// over as planar channels together with the stream's format.
// A stream that fails or is ended by the server (source gone, server restarted) is
// reported to the failure handler, with its tap removed; the next start connects again.
// Owns its main loop, server connection and stream.
// Thread safety: inputFormat may be called from any thread; the rest from one thread
// (the main thread). The tap and the failure handler run on the audio thread and must not
// call back into the input.

#include "platform/desktop/AudioInput.hpp"
#include "platform/desktop/MicrophoneAccess.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform {

class PulseAudioInput final : public AudioInput {
 public:
  // sourceName: the source to record; empty for the server's default source, looked up at
  // each inputFormat and start.
  explicit PulseAudioInput(std::string sourceName = {});
  ~PulseAudioInput() override;
  PulseAudioInput(const PulseAudioInput&) = delete;
  PulseAudioInput& operator=(const PulseAudioInput&) = delete;

  AudioFormat inputFormat() override;
  // The source's format, or (an empty format and) why there is none to record from.
  struct InputCheck {
    AudioFormat format;
    std::optional<MicrophoneProblem> problem;
  };
  InputCheck checkInput();
  void installTap(std::uint32_t framesPerBuffer, AudioFormat format, TapBlock block) override;
  void removeTap() override;
  bool hasTap() const override;
  void start() override;
  void stop() override;
  void setFailureHandler(FailureHandler handler) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
