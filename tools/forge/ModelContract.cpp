/*
 * Declares the inputs each model takes, with the fixed shapes and element types the engine feeds.
 * It also holds the integer length arithmetic shared by the preprocessor and encoder graphs.
 */
#include "tools/forge/ModelContract.hpp"

#include "tools/forge/Layout.hpp"

namespace forge {

using platform::MLMultiArrayDataType;

ModelContract::AudioInputs ModelContract::declareAudioInputs(platform::ModelBuilder& b) {
  return {b.input("audio_signal", MLMultiArrayDataType::float32, {1, kModelSamples}),
          b.input("audio_length", MLMultiArrayDataType::int32, {1})};
}

ModelContract::DecoderInputs ModelContract::declareDecoderInputs(platform::ModelBuilder& b,
                                                                 std::int64_t layers) {
  // The h_in and c_in states are sized by the layer count passed in, each [layers, 1, 640].
  return {b.input("targets", MLMultiArrayDataType::int32, {1, 1}),
          b.input("target_length", MLMultiArrayDataType::int32, {1}),
          b.input("h_in", MLMultiArrayDataType::float32, {layers, 1, kDecoderHiddenSize}),
          b.input("c_in", MLMultiArrayDataType::float32, {layers, 1, kDecoderHiddenSize})};
}

ModelContract::JointInputs ModelContract::declareJointInputs(platform::ModelBuilder& b,
                                                             std::int64_t encoderWidth) {
  return {b.input("encoder_step", MLMultiArrayDataType::float32, {1, encoderWidth, 1}),
          b.input("decoder_step", MLMultiArrayDataType::float32, {1, kDecoderHiddenSize, 1})};
}

ModelContract::Value ModelContract::featureLength(platform::ModelBuilder& b, Value audioLength) {
  // Computes floor(audioLength / 160) + 1, so 1,600 samples give 11 feature frames.
  return b.add(b.floorDiv(audioLength, b.scalarInt(160)), b.scalarInt(1));
}

ModelContract::Value ModelContract::encoderLength(platform::ModelBuilder& b, Value featureLength) {
  // Rounds up, so a partial group still counts: 11 feature frames give an encoder length of 2.
  return b.ceilDiv(featureLength, b.scalarInt(8));
}

}  // namespace forge
