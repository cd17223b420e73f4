/*
 * Declares each model's inputs on a ModelBuilder under the names, element types and fixed shapes
 * the engine feeds, returning the new Values grouped in a struct, and builds the two length rules
 * as graph operations. featureLength's result is what encoderLength takes, so a full window of
 * 240000 samples gives 240000 / 160 + 1 = 1501 feature frames and then ⌈1501 / 8⌉ = 188 encoder
 * frames, matching kMelFrames and kModelFrames.
 */
#include "engine/Conformer/ModelContract.hpp"

#include "engine/Conformer/SetShape.hpp"

namespace korvane::conformer {

using platform::MLMultiArrayDataType;

ModelContract::AudioInputs ModelContract::declareAudioInputs(platform::ModelBuilder& b) {
  // The signal input always has the full window's shape, and its length travels separately as a
  // one-element Int32 tensor.
  return {b.input("audio_signal", MLMultiArrayDataType::float32, {1, kModelSamples}),
          b.input("audio_length", MLMultiArrayDataType::int32, {1})};
}

ModelContract::FeatureInputs ModelContract::declareFeatureInputs(platform::ModelBuilder& b,
                                                                 std::int64_t bins,
                                                                 std::int64_t frames) {
  return {b.input("mel", MLMultiArrayDataType::float32, {1, bins, frames}),
          b.input("mel_length", MLMultiArrayDataType::int32, {1})};
}

ModelContract::DecoderInputs ModelContract::declareDecoderInputs(platform::ModelBuilder& b,
                                                                 std::int64_t layers,
                                                                 std::int64_t width) {
  return {b.input("targets", MLMultiArrayDataType::int32, {1, 1}),
          b.input("target_length", MLMultiArrayDataType::int32, {1}),
          b.input("h_in", MLMultiArrayDataType::float32, {layers, 1, width}),
          b.input("c_in", MLMultiArrayDataType::float32, {layers, 1, width})};
}

ModelContract::JointInputs ModelContract::declareJointInputs(platform::ModelBuilder& b,
                                                             std::int64_t encoderWidth,
                                                             std::int64_t decoderWidth) {
  return {b.input("encoder_step", MLMultiArrayDataType::float32, {1, encoderWidth, 1}),
          b.input("decoder_step", MLMultiArrayDataType::float32, {1, decoderWidth, 1})};
}

ModelContract::Value ModelContract::featureLength(platform::ModelBuilder& b, Value audioLength) {
  // Integer floor division, then +1: a length of 0 still yields one frame, and 319 samples give
  // 319 / 160 + 1 = 2.
  return b.add(b.floorDiv(audioLength, b.scalarInt(static_cast<std::int32_t>(kHop))),
               b.scalarInt(1));
}

ModelContract::Value ModelContract::encoderLength(platform::ModelBuilder& b, Value featureLength) {
  // Ceiling division keeps a partial last group of up to 7 features as one encoder frame, so 9
  // features give 2 frames.
  return b.ceilDiv(featureLength, b.scalarInt(static_cast<std::int32_t>(kSubsamplingFactor)));
}

}  // namespace korvane::conformer
