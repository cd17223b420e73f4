#pragma once
// Writes the four models of a conformer token-and-duration set from its shape and a source
// of its checkpoint's weights, computing what NVIDIA NeMo computes in eval mode (its 2.4
// front end): the log-mel front end with per-feature normalisation over the valid frames,
// the 8× convolutional subsampling, the FastConformer layers with relative positional
// attention masked to the encoder length, the LSTM prediction network and the joint.
//
// The writer folds some of the weights before storing them: the window into the transform's
// weights, each batch norm into a scale and a shift, the LSTM's two biases into one, the
// joint's two projection biases into one. It computes the positional table. Those constants
// it stores through a ComputedConstant, by default as they are.
//
// Models:
//  - preprocessor: "audio_signal" Float32 [1, 240000], "audio_length" Int32 [1] →
//    "mel" [1, F, 1501] (0 past the length), "mel_length" [1].
//  - encoder: "mel", "mel_length" → "encoder" [1, D, 188] (frames past the length are not
//    meaningful), "encoder_length" [1].
//  - fusedPreprocessor: the preprocessor's inputs → the encoder's outputs, in one model.
//  - decoder: "targets" Int32 [1, 1], "target_length" [1], "h_in", "c_in" [L, 1, P] →
//    "decoder" [1, P, 1], "h_out", "c_out" [L, 1, P].
//  - joint: "encoder_step" [1, D, 1], "decoder_step" [1, P, 1] → "token_id" (argmax over
//    the tokens and the blank), "token_prob" (its softmax probability over those),
//    "duration" (the argmax of the duration logits), each [1, 1, 1], and "logits"
//    [1, V + 6]: the raw logits in the checkpoint's order (tokens, blank, durations).
//
// Thread safety: one thread at a time; the source is used from that thread.

#include "engine/Conformer/SetShape.hpp"
#include "engine/Conformer/WeightSource.hpp"

#include "platform/coreml/file/ModelBuilder.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korvane::conformer {

// Stores a constant the writer computed, of `shape`, holding `values` in row-major order.
using ComputedConstant = std::function<platform::ModelBuilder::Value(
    platform::ModelBuilder& b, std::vector<std::int64_t> shape, const std::vector<float>& values)>;

class ConformerGraph {
 public:
  // `weights` must outlive the writer. An empty `computed` stores the values as they are.
  ConformerGraph(SetShape shape, WeightSource& weights, ComputedConstant computed = {});

  const SetShape& shape() const { return shape_; }

  // Without the length masks the encoder treats every frame as valid (the attention's and
  // the convolution module's masks left out): the same output on a full-length window, for
  // measuring what the masks cost. On by default; a set the engine loads always has them.
  void setLengthMasks(bool masks) { lengthMasks_ = masks; }

  platform::ModelBuilder preprocessor();
  platform::ModelBuilder encoder();
  platform::ModelBuilder fusedPreprocessor();
  platform::ModelBuilder decoder();
  platform::ModelBuilder joint();

 private:
  using Value = platform::ModelBuilder::Value;
  struct Features {
    Value mel;
    Value length;
  };

  Features addFrontEnd(platform::ModelBuilder& b, Value audio, Value audioLength);
  void addEncoder(platform::ModelBuilder& b, Value mel, Value melLength);
  Value subsample(platform::ModelBuilder& b, Value mel);
  Value feedForward(platform::ModelBuilder& b, const std::string& layer, const std::string& name,
                    Value x);
  // The frames past the encoder length, shut out of attention and the convolution.
  struct Masks {
    Value keep;
    Value masked;
    Value validColumn;
  };
  Value attention(platform::ModelBuilder& b, const std::string& layer, Value x, Value positions,
                  const std::optional<Masks>& masks);
  Value convolution(platform::ModelBuilder& b, const std::string& layer, Value x,
                    const std::optional<Masks>& masks);
  Value layerNorm(platform::ModelBuilder& b, const std::string& key, Value x);
  // x [..., in] through the checkpoint's linear (or 1×1 convolution) `key`, its bias when
  // `bias` and the set has biases there.
  Value linear(platform::ModelBuilder& b, const std::string& key, Value x, std::int64_t out,
               std::int64_t in, bool bias);
  Value computed(platform::ModelBuilder& b, std::vector<std::int64_t> shape,
                 const std::vector<float>& values);

  SetShape shape_;
  WeightSource& weights_;
  ComputedConstant computed_;
  bool lengthMasks_ = true;
};

}  // namespace korvane::conformer
