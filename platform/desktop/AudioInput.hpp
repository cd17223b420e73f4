#pragma once
// The default audio input (the default PulseAudio source on Linux), with one tap that
// receives every buffer of the running input stream at the stream's own rate. Once
// started the stream runs until it fails or the input is stopped; a failure (device
// gone, server gone) is reported to the failure handler, after which the input is
// stopped and its tap removed, so the owner can install a tap and start again.
// Thread safety: inputFormat, installTap, removeTap, hasTap, start and stop are called
// from one thread (the main thread); the tap block and the failure handler run on the
// input's own audio thread and must not call back into the input.

#include "platform/desktop/AudioBuffer.hpp"
#include "platform/desktop/AudioFormat.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class AudioInput {
 public:
  using TapBlock = std::function<void(const AudioBuffer&)>;
  // Receives the failure's description.
  using FailureHandler = std::function<void(const std::string&)>;

  virtual ~AudioInput() = default;
  // The input's format now; {0, 0} when there is no usable input.
  virtual AudioFormat inputFormat() = 0;
  // Installs the tap: buffers of framesPerBuffer frames in `format` (the input's own
  // format, as inputFormat gave it). Throws platform::Error when a tap is installed.
  virtual void installTap(std::uint32_t framesPerBuffer, AudioFormat format, TapBlock block) = 0;
  // Removes the tap; safe without one.
  virtual void removeTap() = 0;
  virtual bool hasTap() const = 0;
  // Starts the stream (a no-op while it runs). Throws platform::Error when it cannot
  // start; the tap stays installed then.
  virtual void start() = 0;
  // Stops the stream; the tap stays installed. Safe when not running.
  virtual void stop() = 0;
  // Sets the handler of stream failures (replacing any earlier one).
  virtual void setFailureHandler(FailureHandler handler) = 0;
};

}  // namespace platform
