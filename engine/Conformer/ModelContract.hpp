#pragma once
// The inputs the engine gives each model of a set, by name, type and shape, and the length
// rules its front ends share; spelled once here for every kind of set, real or forged.
// Stateless.

#include "platform/coreml/file/ModelBuilder.hpp"

#include <cstdint>

namespace korvane::conformer {

class ModelContract {
 public:
  using Value = platform::ModelBuilder::Value;

  struct AudioInputs {
    Value audio;   // "audio_signal" Float32 [1, 240000]
    Value length;  // "audio_length" Int32 [1]
  };
  struct FeatureInputs {
    Value mel;     // "mel" Float32 [1, bins, frames]
    Value length;  // "mel_length" Int32 [1]
  };
  struct DecoderInputs {
    Value targets;       // "targets" Int32 [1, 1]
    Value targetLength;  // "target_length" Int32 [1]
    Value h;             // "h_in" Float32 [L, 1, P]
    Value c;             // "c_in" Float32 [L, 1, P]
  };
  struct JointInputs {
    Value encoderStep;  // "encoder_step" Float32 [1, D, 1]
    Value decoderStep;  // "decoder_step" Float32 [1, P, 1]
  };

  static AudioInputs declareAudioInputs(platform::ModelBuilder& b);
  static FeatureInputs declareFeatureInputs(platform::ModelBuilder& b, std::int64_t bins,
                                            std::int64_t frames);
  static DecoderInputs declareDecoderInputs(platform::ModelBuilder& b, std::int64_t layers,
                                            std::int64_t width);
  static JointInputs declareJointInputs(platform::ModelBuilder& b, std::int64_t encoderWidth,
                                        std::int64_t decoderWidth);

  // Feature frames of a 10 ms hop: audio_length / 160 + 1.
  static Value featureLength(platform::ModelBuilder& b, Value audioLength);
  // Encoder frames of those features: ceil(featureLength / 8).
  static Value encoderLength(platform::ModelBuilder& b, Value featureLength);
};

}  // namespace korvane::conformer
