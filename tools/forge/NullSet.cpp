/*
 * Builds a model set whose outputs never depend on the audio: the encoder output is all zeros, the
 * decoder emits zeros and hands its h and c state back unchanged, and the joint answers blank at
 * every step. The layout decides the split. A fused preprocessor produces the encoder outputs
 * itself. Otherwise a separate encoder model reads the preprocessor's "mel_length" output.
 * ModelContract declares the inputs and computes the lengths, so names and shapes match what the
 * engine expects.
 */
#include "tools/forge/NullSet.hpp"

#include "engine/Conformer/ModelContract.hpp"

namespace forge {

ModelSet NullSet::build(const Layout& layout, VocabularyForm form) {
  using korvane::conformer::ModelContract;
  using platform::ModelBuilder;
  const auto f32 = platform::MLMultiArrayDataType::float32;
  const auto i32 = platform::MLMultiArrayDataType::int32;
  const std::int64_t width = layout.encoderHiddenSize;
  ModelSet set;
  set.layout = layout;
  set.vocabulary = VocabularyFile::placeholders(layout.blankId);
  set.vocabularyForm = form;

  ModelBuilder preprocessor;
  auto audio = ModelContract::declareAudioInputs(preprocessor);
  auto featureLength = ModelContract::featureLength(preprocessor, audio.length);
  // In the fused case the preprocessor yields "encoder" and "encoder_length" directly, and no
  // encoder role is added to the set.
  if (layout.fusedEncoder) {
    preprocessor.output("encoder", preprocessor.fill(f32, {1, width, kModelFrames}, 0));
    preprocessor.output("encoder_length",
                        ModelContract::encoderLength(preprocessor, featureLength));
  } else {
    preprocessor.output("mel_length", featureLength);
    ModelBuilder encoder;
    encoder.input("audio_signal", f32, {1, kModelSamples});
    auto melLength = encoder.input("mel_length", i32, {1});
    encoder.output("encoder", encoder.fill(f32, {1, width, kModelFrames}, 0));
    encoder.output("encoder_length", ModelContract::encoderLength(encoder, melLength));
    set.models.emplace(ModelRole::encoder, std::move(encoder));
  }
  set.models.emplace(ModelRole::preprocessor, std::move(preprocessor));

  ModelBuilder decoder;
  // Only h and c of the declared state are used below; echoing them gives the engine the same
  // state it passed in.
  auto state =
      ModelContract::declareDecoderInputs(decoder, layout.decoderLayers, kDecoderHiddenSize);
  decoder.output("decoder", decoder.fill(f32, {1, kDecoderHiddenSize, 1}, 0));
  decoder.output("h_out", decoder.identity(state.h));
  decoder.output("c_out", decoder.identity(state.c));
  set.models.emplace(ModelRole::decoder, std::move(decoder));

  ModelBuilder joint;
  ModelContract::declareJointInputs(joint, width, kDecoderHiddenSize);
  // Each step returns the blank id with probability 1.0, so greedy decoding emits no token and
  // every recording transcribes to empty text.
  joint.output("token_id", joint.fill(i32, {1, 1, 1}, layout.blankId));
  joint.output("token_prob", joint.fill(f32, {1, 1, 1}, 1.0));
  joint.output("duration", joint.fill(i32, {1, 1, 1}, 4));
  set.models.emplace(ModelRole::joint, std::move(joint));
  return set;
}

}  // namespace forge
