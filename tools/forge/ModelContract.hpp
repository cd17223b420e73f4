#pragma once
// The inputs the engine gives each model, by name, type and shape, and the length rules
// the forged front ends share; spelled once here for every kind of set. Stateless.

#include "platform/coreml/ModelBuilder.hpp"

#include <cstdint>

namespace forge {

class ModelContract {
 public:
  using Value = platform::ModelBuilder::Value;

  struct AudioInputs {
    Value audio;   // "audio_signal" Float32 [1, 240000]
    Value length;  // "audio_length" Int32 [1]
  };
  struct DecoderInputs {
    Value targets;       // "targets" Int32 [1, 1]
    Value targetLength;  // "target_length" Int32 [1]
    Value h;             // "h_in" Float32 [L, 1, 640]
    Value c;             // "c_in" Float32 [L, 1, 640]
  };
  struct JointInputs {
    Value encoderStep;  // "encoder_step" Float32 [1, H, 1]
    Value decoderStep;  // "decoder_step" Float32 [1, 640, 1]
  };

  static AudioInputs declareAudioInputs(platform::ModelBuilder& b);
  static DecoderInputs declareDecoderInputs(platform::ModelBuilder& b, std::int64_t layers);
  static JointInputs declareJointInputs(platform::ModelBuilder& b, std::int64_t encoderWidth);

  // Feature frames of a 10 ms hop: audio_length / 160 + 1.
  static Value featureLength(platform::ModelBuilder& b, Value audioLength);
  // Encoder frames of those features: ceil(featureLength / 8).
  static Value encoderLength(platform::ModelBuilder& b, Value featureLength);
};

}  // namespace forge
