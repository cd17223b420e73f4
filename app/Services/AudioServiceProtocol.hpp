#pragma once
// What the dictation pipeline needs of the audio capture service: preparing the input,
// and capturing while the hold-to-talk key is down.
// Thread safety: main thread only.

#include <cstdint>
#include <optional>
#include <vector>

namespace dictello {

// The audio of one capture: 32-bit float samples of one channel in the machine's byte
// order, and the sample rate of the stream that produced them. A regular value type.
struct CapturedAudio {
  std::vector<std::uint8_t> data;
  double sampleRate = 0;

  friend bool operator==(const CapturedAudio&, const CapturedAudio&) = default;
};

class AudioServiceProtocol {
 public:
  virtual ~AudioServiceProtocol() = default;
  // Sets the input up and starts it, unless it runs already. Throws AudioError when the
  // input reports no usable format, or the input's own error when it does not start.
  virtual void prepare() = 0;
  // Starts collecting into an emptied buffer (preparing first when needed; a failure of
  // that is logged and no capture starts).
  virtual void startCapture() = 0;
  // Stops collecting and hands the audio over; nothing when no capture ran or nothing
  // was collected.
  virtual std::optional<CapturedAudio> stopCapture() = 0;
};

}  // namespace dictello
