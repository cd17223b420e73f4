#pragma once
// Full-width model sets with pseudo-random weights, for measuring the runtime and the
// engine at the real sizes: an encoder H wide over 188 frames, a decoder of the layout's
// depth × 640 over an embedding of the whole vocabulary, and a joint over the encoder width
// and a vocabulary of blank + 1 tokens (1,025 or 8,193). The weights are uniform constants
// made at load, so the files stay a few kilobytes; or, with WeightForm::blob, the same
// values stored in the files as blobs, the form of a real set (the conformer set's encoder
// then takes 2.4 GB). What the models decode is meaningless.
//
// Two front ends: the stand-in (one framing convolution for "mel", one 1×1 convolution for
// the encoder: cheap, for measuring the decoding) and the conformer, the real model's cost:
//  - Preprocessor: pre-emphasis, reflect padding by half the 512-point window, a framed
//    windowed transform as a convolution (257 frequency bins, real and imaginary parts,
//    hop 160), power, 128 mel filters, log and per-feature normalisation: "mel"
//    [1, 128, 1501]. The transform's and the filters' values are seeded uniform
//    constants, so they cost what the real ones cost without being written out.
//  - Encoder: 8× subsampling by 2-D convolutions (3×3 stride 2 to 256 channels, then twice
//    a depthwise 3×3 stride 2 and a pointwise one, each followed by relu) and a linear
//    4096 → H, then `encoderLayers` FastConformer layers (H wide, 8 heads, feed-forward
//    4H, convolution kernel 9, relative positional attention), each: half a feed-forward,
//    attention, the convolution module, half a feed-forward, a layer norm.
// Stateless.

#include "tools/forge/Layout.hpp"
#include "tools/forge/ModelSet.hpp"

#include <cstdint>

namespace forge {

// How the sets' weights, biases and normalisation constants are written: as compact
// constants made at load, or as blobs the runtime reads in place from the mapped file.
// Both give the same values. Scalars and the contract's integer constants stay compact.
enum class WeightForm { made, blob };

struct BenchmarkSetOptions {
  std::uint64_t seed = 0xBE7C4;
  std::int64_t featureChannels = 128;  // the preprocessor's "mel" channels
  std::int64_t jointHiddenSize = 640;
  // Added to the blank's logit. At 0 a window of noise decodes into about one token per
  // 3-4 frames (some 50 per window, a speech-like rate); from about 0.2 up, into blanks only.
  double blankBias = 0;
  // The conformer front end above instead of the stand-in.
  bool conformer = false;
  std::int64_t encoderLayers = 24;  // conformer layers
  WeightForm weights = WeightForm::made;
};

class BenchmarkSet {
 public:
  // The memory limit to load the made sets with. Their weights are made at load, so the
  // models make what a real set maps from its files: the conformer set some 2.5 GB, far
  // beyond the limit a real set is held to. The blob sets load within the default limit.
  static constexpr std::uint64_t memoryLimit = 8ull << 30;

  static ModelSet build(const Layout& layout, const BenchmarkSetOptions& options = {});
};

}  // namespace forge
