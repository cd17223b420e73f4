/*
 * Renders tone spans into mono float samples: it validates the options, sizes the buffer from the
 * total stretched length, writes a sine into each span's sample range, then adds seeded uniform
 * noise over the whole buffer.
 */
#include "tools/forge/ToneSynthesizer.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace forge {

std::vector<float> ToneSynthesizer::render(const std::vector<ToneSpan>& spans,
                                           const SynthesisOptions& options) {
  // Written as !(stretch > 0) so that a NaN stretch is rejected too, since every comparison with
  // NaN is false.
  if (options.sampleRate < 1 || options.startOffsetSeconds < 0 || !(options.stretch > 0) ||
      options.noiseAmplitude < 0) {
    throw platform::Error("Forge", 3, "Bad synthesis options");
  }
  const double rate = static_cast<double>(options.sampleRate);
  double seconds = options.startOffsetSeconds;
  for (const auto& span : spans) {
    if (span.seconds < 0)
      throw platform::Error("Forge", 3, "A tone span cannot last less than nothing");
    seconds += span.seconds * options.stretch;
  }
  // The length is the offset plus every stretched span, rounded once to the nearest sample; for
  // example, two 0.24 s spans at 16,000 Hz give 7,680 samples.
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);

  double start = options.startOffsetSeconds;
  for (const auto& span : spans) {
    double end = start + span.seconds * options.stretch;
    // Each boundary is rounded from the running time, so neighbouring spans meet without gaps or
    // overlap, and each tone's phase restarts at zero at its first sample.
    auto first = static_cast<std::size_t>(std::llround(start * rate));
    // Clamped to the buffer so that an end rounded past the total length cannot write out of
    // range.
    auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround(end * rate)));
    if (span.frequencyHz > 0) {
      const double step = 2 * std::numbers::pi * span.frequencyHz / rate;
      for (std::size_t n = first; n < last; ++n) {
        samples[n] =
            static_cast<float>(options.amplitude * std::sin(step * static_cast<double>(n - first)));
      }
    }
    start = end;
  }
  // Noise also covers silences and the offset, and the same seed gives the same noise.
  if (options.noiseAmplitude > 0) {
    platform::SplitMix64 random(options.noiseSeed);
    for (auto& sample : samples) {
      sample +=
          static_cast<float>(random.nextUniform(-options.noiseAmplitude, options.noiseAmplitude));
    }
  }
  return samples;
}

}  // namespace forge
