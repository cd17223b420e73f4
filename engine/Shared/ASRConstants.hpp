#pragma once
// The audio geometry that the recognizer, its model pass, the chunk processor and the
// decoder share: 16 kHz samples, model passes of 240,000 samples and encoder frames of
// 1,280 samples (80 ms). Constants only; safe from any thread.

#include <cstdint>

namespace korvane::ASRConstants {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
// Samples in one model pass; shorter audio is padded to it, longer audio is windowed.
inline constexpr std::int64_t maxModelSamples = 240000;
// Samples between two successive feature frames of the preprocessor.
inline constexpr std::int64_t melHopSize = 160;
inline constexpr std::int64_t encoderSubsampling = 8;
inline constexpr std::int64_t samplesPerEncoderFrame = melHopSize * encoderSubsampling;
inline constexpr double highWERThreshold = 0.15;

static_assert(maxModelSamples == static_cast<std::int64_t>(sampleRate * maxDurationSeconds));

// The number of encoder frames that cover this many samples: the count divided by 1,280,
// rounded up. Exact for every 64-bit count (no detour through floating point).
constexpr std::int64_t calculateEncoderFrames(std::int64_t samples) {
  return samples / samplesPerEncoderFrame + (samples % samplesPerEncoderFrame > 0 ? 1 : 0);
}

}  // namespace korvane::ASRConstants
