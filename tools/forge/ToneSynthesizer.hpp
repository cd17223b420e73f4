#pragma once
// Renders a sequence of pure tones and silences into mono float samples. At 16 kHz with
// the default options, a tone of a tone set's frequency fills each 1,280-sample frame with
// a whole number of cycles, so every frame's spectrum is exact. The other options make
// recordings off that grid: a leading offset, stretched segments, white noise, another
// sample rate. Stateless; safe from any thread.

#include <cstdint>
#include <vector>

namespace forge {

struct SynthesisOptions {
  std::int64_t sampleRate = 16000;
  double amplitude = 0.5;         // peak of each tone
  double startOffsetSeconds = 0;  // silence before the first segment
  double stretch = 1.0;           // every segment lasts stretch times its nominal length
  double noiseAmplitude = 0;      // peak of uniform white noise over the whole recording
  std::uint64_t noiseSeed = 1;

  bool alignedToFrames() const noexcept {
    return sampleRate == 16000 && startOffsetSeconds == 0 && stretch == 1.0 && noiseAmplitude == 0;
  }
};

struct ToneSpan {
  double frequencyHz = 0;  // 0 for silence
  double seconds = 0;
};

class ToneSynthesizer {
 public:
  // Throws platform::Error for a rate below 1, a negative length or offset, or a stretch
  // that is not positive.
  static std::vector<float> render(const std::vector<ToneSpan>& spans,
                                   const SynthesisOptions& options);
};

}  // namespace forge
