#pragma once
// The prediction network's recurrent state for one stream of audio, carried from one
// decoding call to the next: hidden and cell arrays of shape [L, 1, P] (float32, in the
// aligned layout; the set's decoder layers and width, ModelDimensions), the last token fed
// to the network, the network's cached output for it, and how far past its window the
// previous call stopped.
// The three arrays are shared objects: a copy of a state shares them, so a write into
// their elements is seen by every copy, while the optional fields belong to each copy.
// Thread safety: none; one task at a time may use a state and its copies.

#include "engine/ASR/ModelDimensions.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace korvane {

struct TdtDecoderState {
  std::shared_ptr<platform::MLMultiArray> hiddenState;  // "h_in" / "h_out"
  std::shared_ptr<platform::MLMultiArray> cellState;    // "c_in" / "c_out"
  std::optional<std::int64_t> lastToken;
  std::shared_ptr<platform::MLMultiArray> predictorOutput;  // null when absent
  std::optional<std::int64_t> timeJump;                     // encoder frames

  // Zeroed arrays [decoderLayers, 1, decoderHiddenSize] (by default the v2 and v3 sets'
  // [2, 1, 640]), nothing else set. Throws the aligned array maker's error.
  explicit TdtDecoderState(std::int64_t decoderLayers = ModelDimensions{}.decoderLayers,
                           std::int64_t decoderHiddenSize = ModelDimensions{}.decoderHiddenSize);

  // The same, but a failure is an error described "Failed to allocate decoder state: "
  // followed by the cause.
  static TdtDecoderState make(std::int64_t decoderLayers = ModelDimensions{}.decoderLayers,
                              std::int64_t decoderHiddenSize = ModelDimensions{}.decoderHiddenSize);

  // Adopts the "h_out" and "c_out" arrays of a decoder prediction's output (the very
  // objects); a missing or non-array output keeps the old array. Never fails.
  void update(const platform::MLFeatureProvider& output);
  // Zeroes both arrays in place and clears lastToken, predictorOutput and timeJump.
  void reset();
  // Clears predictorOutput and timeJump; keeps lastToken and the arrays.
  void finalizeLastChunk();
};

// Sets every logical element of the array to the value; row padding is left alone.
void resetData(platform::MLMultiArray& array, double value);

}  // namespace korvane
