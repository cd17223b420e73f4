#pragma once
// The sizes a model set works at, to which the recognizer builds the arrays it gives the
// models: the values of one encoder frame (D), of one decoder output and one layer of the
// decoder's state (P), the layers of that state (L), and the blank token id. A loaded set's
// are read from its models (AsrModels::dimensions); the defaults are the v3 set's.
// A plain value, safe to copy and to share between threads.

#include <cstdint>

namespace korvane {

struct ModelDimensions {
  // D: "encoder" [1, D, T] or [1, T, D], "encoder_step" [1, D, 1].
  std::int64_t encoderHiddenSize = 1024;
  // P: "h_in"/"c_in" [L, 1, P], "decoder" [1, P, 1] or [1, 1, P], "decoder_step" [1, P, 1].
  std::int64_t decoderHiddenSize = 640;
  // L.
  std::int64_t decoderLayers = 2;
  // The id after the vocabulary's pieces (ids 0 ... blankId − 1).
  std::int64_t blankId = 8192;

  friend bool operator==(const ModelDimensions&, const ModelDimensions&) = default;
};

}  // namespace korvane
