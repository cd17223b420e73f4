#pragma once
// One buffer of input audio as the tap receives it: planar channels of 32-bit floats,
// the number of valid frames, and the format of the stream that produced it. The view
// does not own the samples and is valid only during the tap call.

#include "platform/desktop/AudioFormat.hpp"

#include <cstdint>

namespace platform {

struct AudioBuffer {
  // floatChannelData[c][i] is sample i of channel c; nullptr when the samples are not
  // 32-bit floats.
  const float* const* floatChannelData = nullptr;
  std::uint32_t frameLength = 0;
  // The stream's own format: rate and channel count of these very samples.
  AudioFormat format;
};

}  // namespace platform
