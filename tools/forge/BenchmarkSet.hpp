#pragma once
// Full-width model sets with pseudo-random weights, for measuring the runtime and the
// engine at the real sizes: an encoder H wide over 188 frames, a decoder of the layout's
// depth × 640 over an embedding of the whole vocabulary, and a joint over the encoder width
// and a vocabulary of blank + 1 tokens (1,025 or 8,193). The weights are uniform constants
// made at load, so the files stay a few kilobytes; what the models decode is meaningless.
// Stateless.

#include "tools/forge/Layout.hpp"
#include "tools/forge/ModelSet.hpp"

#include <cstdint>

namespace forge {

struct BenchmarkSetOptions {
  std::uint64_t seed = 0xBE7C4;
  std::int64_t featureChannels = 128;  // the preprocessor's "mel" channels
  std::int64_t jointHiddenSize = 640;
  // Added to the blank's logit. At 0 a window of noise decodes into about one token per
  // 3-4 frames (some 50 per window, a speech-like rate); from about 0.2 up, into blanks only.
  double blankBias = 0;
};

class BenchmarkSet {
 public:
  static ModelSet build(const Layout& layout, const BenchmarkSetOptions& options = {});
};

}  // namespace forge
