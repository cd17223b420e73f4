#pragma once
// Full-width model sets with pseudo-random weights, for measuring the runtime and the
// engine at the real sizes: an encoder H wide over 188 frames, a decoder of the layout's
// depth × 640 over an embedding of the whole vocabulary, and a joint over the encoder width
// and a vocabulary of blank + 1 tokens (1,025 or 8,193). The decoder and the joint, and with
// the conformer front end the preprocessor and the encoder too, are the conformer graph
// writer's (engine/Conformer/ConformerGraph.hpp) over a seeded checkpoint of that shape:
// every tensor uniform ±1/√fan-in (layer norms 1 and 0, batch-norm variances positive, the
// joint's output bias 0 but for the favoured duration, 3 frames, and the blank). The
// constants the writer computes from the weights (the transform's weights, the positional
// table, the folded batch norms, the summed biases) are seeded stand-ins over the same
// ranges, so that they too can be made at load. The weights are uniform constants made at
// load, so the files stay a few kilobytes; or, with WeightForm::blob, the same values stored
// in the files as blobs, the form of a real set (the conformer set's encoder then takes
// 2.4 GB). What the models decode is meaningless.
//
// Two front ends: the stand-in (one framing convolution for "mel", one 1×1 convolution for
// the encoder: cheap, for measuring the decoding) and the conformer, the real model's cost:
// the writer's log-mel preprocessor and its encoder of `encoderLayers` FastConformer layers
// (8 heads, feed-forward 4H, convolution kernel 9, 256 subsampling channels).
// Stateless.

#include "tools/forge/Layout.hpp"
#include "tools/forge/ModelSet.hpp"

#include "engine/Conformer/SetShape.hpp"

#include <cstdint>

namespace forge {

// How the sets' weights, biases and normalisation constants are written: as compact
// constants made at load, or as blobs the runtime reads in place from the mapped file.
// Both give the same values. Scalars stay compact.
enum class WeightForm { made, blob };

struct BenchmarkSetOptions {
  std::uint64_t seed = 0xBE7C4;
  std::int64_t featureChannels = 128;  // the preprocessor's "mel" channels
  std::int64_t jointHiddenSize = 640;
  // Added to the blank's logit. At 0 a window of noise decodes into one token per 3 frames
  // (62 per window, a speech-like rate); from about 0.2 up (the conformer front end: 1),
  // into fewer tokens, then blanks only.
  double blankBias = 0;
  // The conformer front end above instead of the stand-in.
  bool conformer = false;
  std::int64_t encoderLayers = 24;  // conformer layers
  // The conformer encoder's length masks (ConformerGraph::setLengthMasks); off only to
  // measure what they cost.
  bool encoderMasks = true;
  WeightForm weights = WeightForm::made;
};

class BenchmarkSet {
 public:
  // The memory limit to load the made sets with. Their weights are made at load, so the
  // models make what a real set maps from its files: the conformer set some 2.5 GB, far
  // beyond the limit a real set is held to. The blob sets load within the default limit.
  static constexpr std::uint64_t memoryLimit = 8ull << 30;

  // The shape of the set the writer builds for `layout` with `options`.
  static korvane::conformer::SetShape shape(const Layout& layout,
                                            const BenchmarkSetOptions& options = {});
  static ModelSet build(const Layout& layout, const BenchmarkSetOptions& options = {});
};

}  // namespace forge
