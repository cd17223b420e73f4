#include "tools/forge/BenchmarkSet.hpp"

#include "tools/forge/ModelContract.hpp"
#include "tools/forge/VocabularyFile.hpp"

#include <cmath>

namespace forge {
namespace {

using platform::MLMultiArrayDataType;
using platform::ModelBuilder;
using Value = ModelBuilder::Value;

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// Uniform weights scaled like a usual initialisation: ±1/√fan-in.
class Weights {
 public:
  explicit Weights(std::uint64_t seed) : seed_(seed) {}
  Value operator()(ModelBuilder& b, std::vector<std::int64_t> shape, std::int64_t fanIn) {
    const double range = 1.0 / std::sqrt(static_cast<double>(fanIn));
    return b.uniform(f32, std::move(shape), seed_++, -range, range);
  }

 private:
  std::uint64_t seed_;
};

struct Features {
  Value mel;
  Value melLength;
};

Features addFrontEnd(ModelBuilder& b, Weights& weights, Value audio, Value audioLength,
                     std::int64_t channels) {
  ModelBuilder::Conv1dOptions conv;
  conv.stride = kSamplesPerFrame;
  conv.padRight = kModelFrames * kSamplesPerFrame - kModelSamples;
  Value frames =
      b.conv1d(b.reshape(audio, {1, 1, kModelSamples}),
               weights(b, {channels, 1, kSamplesPerFrame}, kSamplesPerFrame), std::nullopt, conv);
  return {b.tanh(frames), ModelContract::featureLength(b, audioLength)};
}

void addEncoder(ModelBuilder& b, Weights& weights, Value mel, Value melLength,
                std::int64_t channels, std::int64_t width) {
  Value projected =
      b.conv1d(mel, weights(b, {width, channels, 1}, channels), weights(b, {width}, channels), {});
  b.output("encoder", b.tanh(projected));
  b.output("encoder_length", ModelContract::encoderLength(b, melLength));
}

}  // namespace

ModelSet BenchmarkSet::build(const Layout& layout, const BenchmarkSetOptions& options) {
  const std::int64_t width = layout.encoderHiddenSize;
  const std::int64_t vocabulary = layout.blankId + 1;
  const std::int64_t hidden = kDecoderHiddenSize;
  Weights weights(options.seed);
  ModelSet set;
  set.layout = layout;
  set.vocabulary = VocabularyFile::placeholders(layout.blankId);

  ModelBuilder preprocessor;
  auto audio = ModelContract::declareAudioInputs(preprocessor);
  Features features =
      addFrontEnd(preprocessor, weights, audio.audio, audio.length, options.featureChannels);
  if (layout.fusedEncoder) {
    addEncoder(preprocessor, weights, features.mel, features.melLength, options.featureChannels,
               width);
  } else {
    preprocessor.output("mel", features.mel);
    preprocessor.output("mel_length", features.melLength);
    ModelBuilder encoder;
    Value mel = encoder.input("mel", f32, {1, options.featureChannels, kModelFrames});
    Value melLength = encoder.input("mel_length", i32, {1});
    addEncoder(encoder, weights, mel, melLength, options.featureChannels, width);
    set.models.emplace(ModelRole::encoder, std::move(encoder));
  }
  set.models.emplace(ModelRole::preprocessor, std::move(preprocessor));

  ModelBuilder decoder;
  auto state = ModelContract::declareDecoderInputs(decoder, layout.decoderLayers);
  Value embedded = decoder.gather(
      decoder.uniform(f32, {vocabulary, hidden}, options.seed + 1000, -1, 1), state.targets, 0);
  std::vector<ModelBuilder::LstmLayer> layers;
  for (std::int64_t layer = 0; layer < layout.decoderLayers; ++layer) {
    layers.push_back({weights(decoder, {4 * hidden, hidden}, hidden),
                      weights(decoder, {4 * hidden, hidden}, hidden),
                      weights(decoder, {4 * hidden}, hidden)});
  }
  ModelBuilder::LstmResult lstm = decoder.lstm(embedded, state.h, state.c, layers);
  decoder.output("decoder", decoder.reshape(lstm.y, {1, hidden, 1}));
  decoder.output("h_out", lstm.h);
  decoder.output("c_out", lstm.c);
  set.models.emplace(ModelRole::decoder, std::move(decoder));

  ModelBuilder joint;
  const std::int64_t units = options.jointHiddenSize;
  auto steps = ModelContract::declareJointInputs(joint, width);
  Value fromEncoder =
      joint.linear(joint.reshape(steps.encoderStep, {1, width}),
                   weights(joint, {units, width}, width), weights(joint, {units}, width));
  Value fromDecoder = joint.linear(joint.reshape(steps.decoderStep, {1, hidden}),
                                   weights(joint, {units, hidden}, hidden));
  Value activations = joint.relu(joint.add(fromEncoder, fromDecoder));
  std::vector<std::pair<std::int64_t, double>> blankBias;
  if (options.blankBias != 0) blankBias.emplace_back(layout.blankId, options.blankBias);
  Value tokenBias = joint.sparse(f32, {vocabulary}, 0, blankBias);
  Value logits = joint.linear(activations, weights(joint, {vocabulary, units}, units), tokenBias);
  Value durations = joint.linear(activations, weights(joint, {kDurationBins, units}, units));
  joint.output("token_id", joint.reshape(joint.argmax(logits, 1, true), {1, 1, 1}));
  joint.output("token_prob",
               joint.reshape(joint.reduceMax(joint.softmax(logits, -1), {1}, true), {1, 1, 1}));
  joint.output("duration", joint.reshape(joint.argmax(durations, 1, true), {1, 1, 1}));
  set.models.emplace(ModelRole::joint, std::move(joint));
  return set;
}

}  // namespace forge
