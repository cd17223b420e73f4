#pragma once
// Records the default audio input while the hold-to-talk key is down. Once prepared, the
// input runs with a tap for the rest of the process, so a capture starts at once. While a
// capture is on, the tap keeps the first channel of every buffer as 32-bit floats,
// dropping whole buffers that arrive in the first 0.2 s; a stop hands the bytes over with
// the sample rate of the stream that produced them, each sample that is not a finite number
// replaced by 0 (and counted in the log). No conversion or resampling here.
// A stream that fails (device or sound server gone) is logged, and the next start of a
// capture sets the input up again.
//
// Owns the capture buffer (shared with the tap through a lock); the input, clock and main
// queue are not owned and must outlive the service.
// Thread safety: prepare, startCapture, stopCapture and captureSampleRate on the main
// thread; the tap runs on the input's audio thread and takes the lock only to append.

#include "app/Services/AudioServiceProtocol.hpp"

#include <memory>
#include <optional>

namespace platform {
class AudioInput;
class Clock;
class MainQueue;
}  // namespace platform

namespace dictello {

class AudioService final : public AudioServiceProtocol {
 public:
  static constexpr double leadingTrimSeconds = 0.2;
  static constexpr unsigned framesPerBuffer = 1024;

  AudioService(platform::AudioInput& input, platform::Clock& clock, platform::MainQueue& mainQueue);
  ~AudioService() override;
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  // Logs "[AudioService] Preparing engine: %.0fHz, %d ch"; throws AudioError::formatError
  // (nothing installed) for a rate or channel count of 0, or the input's error when it
  // does not start (its tap is removed again). Does nothing while the input runs.
  void prepare() override;
  void startCapture() override;
  std::optional<CapturedAudio> stopCapture() override;
  // The rate of the running stream as the input reports it once started, or the input's
  // current rate when none runs.
  double captureSampleRate() const;

  struct Shared;

 private:
  void streamFailed(const std::string& description);

  platform::AudioInput& input_;
  platform::Clock& clock_;
  platform::MainQueue& mainQueue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dictello
