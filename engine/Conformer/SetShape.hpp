#pragma once
// The shape of one conformer token-and-duration model set: the geometry every set shares
// (a 15-second window, its 10 ms features and 80 ms encoder frames) and the widths, depths
// and flags that a checkpoint's configuration gives. The graph writer builds from it, the
// importer checks a checkpoint against it, and the forge writes checkpoints of it.
// Plain values, shared freely between threads.

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::conformer {

// Geometry every set shares.
inline constexpr std::int64_t kSampleRate = 16000;
inline constexpr std::int64_t kModelSamples = 240000;            // "audio_signal" is [1, 240000]
inline constexpr std::int64_t kSamplesPerFrame = 1280;           // one encoder frame, 80 ms
inline constexpr std::int64_t kModelFrames = 188;                // encoder frames of one window
inline constexpr std::int64_t kHop = 160;                        // feature hop, 10 ms
inline constexpr std::int64_t kTransformPoints = 512;            // n_fft
inline constexpr std::int64_t kWindowLength = 400;               // the Hann window's samples, 25 ms
inline constexpr std::int64_t kBins = kTransformPoints / 2 + 1;  // 257
inline constexpr std::int64_t kMelFrames = kModelSamples / kHop + 1;  // 1,501
inline constexpr std::int64_t kDurationBins = 5;                      // durations 0 ... 4
inline constexpr std::int64_t kSubsamplingFactor = 8;

struct SetShape {
  std::int64_t melBins = 128;  // F
  std::int64_t width = 1024;   // d_model, D
  std::int64_t layers = 24;    // conformer layers, L
  std::int64_t heads = 8;      // H
  std::int64_t feedForwardExpansion = 4;
  std::int64_t subsamplingChannels = 256;  // C
  std::int64_t convKernel = 9;             // K, odd
  bool xscaling = true;                    // the subsampled frames times √D
  bool useBias = true;             // biases in the feed-forwards, attention and convolution module
  std::int64_t vocabulary = 1024;  // pieces, ids 0 ... vocabulary − 1; the blank is `vocabulary`
  std::int64_t predictionWidth = 640;  // P
  std::int64_t predictionLayers = 2;
  std::int64_t jointWidth = 640;  // J
  // The joint's output layer is `joint.joint_net.<n>`: 2 when the joint has dropout, else 1.
  std::int64_t jointOutputLayer = 2;

  std::int64_t headWidth() const { return width / heads; }
  std::int64_t blankId() const { return vocabulary; }
  // Token logits, the blank's and the durations': vocabulary + 6.
  std::int64_t jointOutputs() const { return vocabulary + 1 + kDurationBins; }
  // Feature bins after the three stride-2 convolutions: ⌈F / 8⌉ for the usual F.
  std::int64_t subsampledBins() const;
  // What the subsampling's output layer reads per frame: C · subsampledBins().
  std::int64_t subsampledFeatures() const { return subsamplingChannels * subsampledBins(); }

  // NVIDIA's parakeet-tdt-0.6b-v2 (English) and -v3 (multilingual).
  static SetShape v2();
  static SetShape v3();

  friend bool operator==(const SetShape&, const SetShape&) = default;
};

// One tensor of a checkpoint's state dict: its key, its shape, and whether it is a float
// tensor or one of the batch norms' int64 step counters (shape [], unused in eval).
enum class TensorKind { floating, int64Scalar };
struct TensorSpec {
  std::string key;
  std::vector<std::int64_t> shape;
  TensorKind kind = TensorKind::floating;

  friend bool operator==(const TensorSpec&, const TensorSpec&) = default;
};

// Every tensor a checkpoint of this shape holds, in the order NeMo saves them: exactly
// these keys, with these shapes.
std::vector<TensorSpec> checkpointTensors(const SetShape& shape);

}  // namespace korvane::conformer
