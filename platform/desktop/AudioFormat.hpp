#pragma once
// The format of an audio stream: its sample rate in hertz and its channel count.
// {0, 0} describes an input that cannot be used. A regular value type.

#include <cstdint>

namespace platform {

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace platform
