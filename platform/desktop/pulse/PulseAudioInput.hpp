#pragma once
// The audio input on PulseAudio (or PipeWire's PulseAudio server): the default source (or
// a named one) recorded as 32-bit floats in the tap's format, which inputFormat gives as
// 16 kHz mono whatever the source's own rate and channels are (the server converts with a
// proper filter), on libpulse's threaded main loop, which is the audio thread. Samples are
// regrouped into buffers of exactly the tap's frame count (gaps in the stream become
// silence) and handed over as planar channels together with the format that the server
// actually gives the stream.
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

  // The running stream's format; with none running, 16 kHz mono while there is a source.
  AudioFormat inputFormat() override;
  // inputFormat's answer, or (an empty format and) why there is no source to record from.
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
