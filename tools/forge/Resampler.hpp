#pragma once
// Sample-rate conversion of mono float audio by windowed-sinc interpolation, with the
// low-pass below the lower of the two Nyquist frequencies (a capture path's 48 kHz to
// 16 kHz step, for instance). Stateless; safe from any thread.

#include <cstdint>
#include <vector>

namespace forge {

class Resampler {
 public:
  // The samples at `toRate`: round(count × toRate / fromRate) of them. Equal rates give
  // the samples back. Throws platform::Error for a rate below 1.
  static std::vector<float> resample(const std::vector<float>& samples, std::int64_t fromRate,
                                     std::int64_t toRate);
};

}  // namespace forge
