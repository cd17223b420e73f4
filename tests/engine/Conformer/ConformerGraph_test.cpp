// The conformer graph writer over a small seeded checkpoint: what lies past the lengths never
// reaches the valid frames, the encoder without its masks equals the masked one where they
// shut nothing out, the configuration's flags change exactly what they name, and the joint's
// logits are the checkpoint's output layer in its order.

#include "engine/Conformer/ConformerGraph.hpp"
#include "engine/Conformer/SetShape.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace korvane::conformer {
namespace {

using coremltest::features;
using coremltest::loadModel;
using coremltest::makeArray;
using coremltest::output;
using coremltest::randomValues;
using coremltest::valuesOf;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::ModelBuilder;

// Small enough to run in a moment; √16 = 4 scales exactly.
SetShape tinyShape() {
  SetShape s;
  s.melBins = 16;
  s.width = 16;
  s.layers = 2;
  s.heads = 2;
  s.subsamplingChannels = 4;
  s.convKernel = 5;
  s.vocabulary = 6;
  s.predictionWidth = 8;
  s.predictionLayers = 2;
  s.jointWidth = 8;
  s.jointOutputLayer = 1;
  return s;
}

// A checkpoint of seeded values in memory, dense constants; records the keys asked for and
// refuses any the shape does not list.
class TestWeights final : public WeightSource {
 public:
  explicit TestWeights(const SetShape& shape) {
    std::uint64_t seed = 1;
    for (const auto& tensor : checkpointTensors(shape)) {
      if (tensor.kind != TensorKind::floating) continue;
      std::int64_t count = 1;
      for (auto extent : tensor.shape) count *= extent;
      auto values = randomValues(static_cast<std::size_t>(count), seed++);
      const bool positive = tensor.key.find("running_var") != std::string::npos ||
                            tensor.key.find("featurizer") != std::string::npos;
      for (auto& v : values) v = positive ? 0.5 + std::abs(v) : 0.5 * v;
      tensors[tensor.key] = {values.begin(), values.end()};
    }
  }

  ModelBuilder::Value constant(ModelBuilder& b, const std::string& key,
                               std::vector<std::int64_t> shape, std::int64_t first) override {
    const auto& all = values(key);
    std::int64_t count = 1;
    for (auto extent : shape) count *= extent;
    EXPECT_LE(first + count, static_cast<std::int64_t>(all.size())) << key;
    return b.constant(std::move(shape),
                      std::vector<float>(all.begin() + first, all.begin() + first + count));
  }

  std::vector<float> values(const std::string& key) override {
    asked.insert(key);
    return tensors.at(key);
  }

  std::map<std::string, std::vector<float>> tensors;
  std::set<std::string> asked;
};

std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape,
                                     const std::vector<double>& values) {
  return makeArray(std::move(shape), values);
}

std::shared_ptr<MLMultiArray> length(std::int64_t value) {
  return makeArray({1}, {static_cast<double>(value)}, MLMultiArrayDataType::int32);
}

// The first `frames` frames of every channel of a [1, channels, extent] array.
std::vector<double> leadingFrames(const MLMultiArray& array, std::int64_t frames) {
  const auto all = valuesOf(array);
  const std::int64_t extent = array.shape()[2];
  std::vector<double> out;
  for (std::int64_t c = 0; c < array.shape()[1]; ++c)
    out.insert(out.end(), all.begin() + c * extent, all.begin() + c * extent + frames);
  return out;
}

TEST(ConformerGraph, WhatLiesPastTheLengthsNeverReachesTheValidFrames) {
  const SetShape shape = tinyShape();
  TestWeights weights(shape);
  ConformerGraph graph(shape, weights);
  auto preprocessor = loadModel(graph.preprocessor());
  auto encoder = loadModel(graph.encoder());
  auto fused = loadModel(graph.fusedPreprocessor());

  // The valid feature frames read the audio up to 199 samples past the length, the valid
  // encoder frames the features up to 8 × ℓ: past those, two windows differ wholly.
  const std::int64_t audioLength = 52480, featureFrames = 329, encoderFrames = 42;
  const auto speech = randomValues(static_cast<std::size_t>(kModelSamples), 11);
  const auto noise = randomValues(static_cast<std::size_t>(kModelSamples), 12);
  std::vector<double> quiet(speech), loud(speech);
  for (auto i = static_cast<std::size_t>(audioLength + 200); i < quiet.size(); ++i) {
    quiet[i] = 0;
    loud[i] = 0.9 * noise[i];
  }
  std::vector<std::vector<double>> mel, encoded;
  for (const auto* audio : {&quiet, &loud}) {
    auto input = features({{"audio_signal", floats({1, kModelSamples}, *audio)},
                           {"audio_length", length(audioLength)}});
    const auto front = preprocessor->prediction(input);
    const auto& frames = *output(*front, "mel");
    EXPECT_EQ(output(*front, "mel_length")->value(0), featureFrames);
    mel.push_back(leadingFrames(frames, featureFrames));
    const auto all = valuesOf(frames);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0.0),
              shape.melBins * (kMelFrames - featureFrames));

    // Features past 8 × ℓ replaced by noise; the fused model gives what the two give.
    const std::int64_t kept = 8 * encoderFrames;
    auto noisy = all;
    for (std::int64_t c = 0; c < shape.melBins; ++c) {
      for (std::int64_t t = kept; t < kMelFrames; ++t)
        noisy[static_cast<std::size_t>(c * kMelFrames + t)] =
            3 * noise[static_cast<std::size_t>(t)];
    }
    for (bool replaced : {false, true}) {
      const auto result = encoder->prediction(
          features({{"mel", replaced ? floats({1, shape.melBins, kMelFrames}, noisy)
                                     : output(*front, "mel")},
                    {"mel_length", length(featureFrames)}}));
      EXPECT_EQ(output(*result, "encoder_length")->value(0), encoderFrames);
      encoded.push_back(leadingFrames(*output(*result, "encoder"), encoderFrames));
    }
    const auto together = fused->prediction(input);
    EXPECT_EQ(leadingFrames(*output(*together, "encoder"), encoderFrames),
              encoded[encoded.size() - 2]);
  }
  EXPECT_EQ(mel[1], mel[0]);
  for (std::size_t i = 1; i < encoded.size(); ++i) EXPECT_EQ(encoded[i], encoded[0]) << i;
  EXPECT_GT(*std::max_element(encoded[0].begin(), encoded[0].end()), 0.1);
}

// The encoder without its length masks (built for measuring what they cost) gives what the
// masked one gives on a full window, where the masks shut nothing out, and differs on a short
// one's valid frames, where they do.
TEST(ConformerGraph, EncoderWithoutMasksEqualsTheMaskedOneOnAFullWindow) {
  const SetShape shape = tinyShape();
  TestWeights weights(shape);
  ConformerGraph graph(shape, weights);
  auto masked = loadModel(graph.encoder());
  graph.setLengthMasks(false);
  auto unmasked = loadModel(graph.encoder());
  const auto mel = floats({1, shape.melBins, kMelFrames},
                          randomValues(static_cast<std::size_t>(shape.melBins * kMelFrames), 21));
  auto encode = [&](platform::MLModel& model, std::int64_t featureFrames) {
    const auto result =
        model.prediction(features({{"mel", mel}, {"mel_length", length(featureFrames)}}));
    EXPECT_EQ(output(*result, "encoder_length")->value(0), (featureFrames + 7) / 8);
    return leadingFrames(*output(*result, "encoder"), (featureFrames + 7) / 8);
  };
  const auto full = encode(*masked, kMelFrames);
  EXPECT_EQ(encode(*unmasked, kMelFrames), full);
  EXPECT_GT(*std::max_element(full.begin(), full.end()), 0.1);
  EXPECT_NE(encode(*unmasked, 329), encode(*masked, 329));
}

// Each variant equals the set in the other form with its weights changed to match: without
// scaling, the subsampling's output layer 4 = √16 times larger; without biases, zero biases.
// Each asks for exactly the floating tensors its shape lists.
TEST(ConformerGraph, ScalingAndBiasFlagsChangeWhatTheyName) {
  const SetShape base = tinyShape();
  auto encode = [&](TestWeights& weights, const SetShape& shape) {
    ConformerGraph graph(shape, weights);
    auto model = loadModel(graph.fusedPreprocessor());
    graph.decoder();
    graph.joint();
    const auto result = model->prediction(features(
        {{"audio_signal",
          floats({1, kModelSamples}, randomValues(static_cast<std::size_t>(kModelSamples), 5))},
         {"audio_length", length(kModelSamples)}}));
    std::set<std::string> listed;
    for (const auto& t : checkpointTensors(shape))
      if (t.kind == TensorKind::floating) listed.insert(t.key);
    EXPECT_EQ(weights.asked, listed);
    return valuesOf(*output(*result, "encoder"));
  };
  struct Case {
    const char* name;
    bool xscaling;
    bool useBias;
  };
  for (const Case& c :
       {Case{"without scaling", false, true}, Case{"without biases", true, false}}) {
    SCOPED_TRACE(c.name);
    SetShape variant = base;
    variant.xscaling = c.xscaling;
    variant.useBias = c.useBias;
    TestWeights weights(variant), matched(base);
    for (auto& [key, values] : matched.tensors) {
      if (weights.tensors.count(key))
        values = weights.tensors.at(key);
      else
        std::fill(values.begin(), values.end(), 0.0f);  // the biases the variant lacks
    }
    if (!c.xscaling) {
      for (const char* key : {"encoder.pre_encode.out.weight", "encoder.pre_encode.out.bias"}) {
        for (auto& v : weights.tensors.at(key)) v *= 4;
      }
    }
    const auto expected = encode(matched, base);
    EXPECT_EQ(encode(weights, variant), expected);
  }
}

TEST(ConformerGraph, JointLogitsAreTheOutputLayerInTheCheckpointsOrder) {
  const SetShape shape = tinyShape();
  const std::int64_t d = shape.width, p = shape.predictionWidth, j = shape.jointWidth;
  const std::int64_t outputs = shape.jointOutputs(), tokens = shape.vocabulary + 1;
  TestWeights weights(shape);
  // Large output weights, so that the argmaxes move between the steps.
  for (auto& v : weights.tensors.at("joint.joint_net.1.weight")) v *= 8;
  ConformerGraph graph(shape, weights);
  auto joint = loadModel(graph.joint());
  const auto& encW = weights.tensors.at("joint.enc.weight");
  const auto& encB = weights.tensors.at("joint.enc.bias");
  const auto& predW = weights.tensors.at("joint.pred.weight");
  const auto& predB = weights.tensors.at("joint.pred.bias");
  const auto& outW = weights.tensors.at("joint.joint_net.1.weight");
  const auto& outB = weights.tensors.at("joint.joint_net.1.bias");
  std::set<double> tokenIds, durations;
  for (std::uint64_t step = 0; step < 12; ++step) {
    SCOPED_TRACE(step);
    const auto f = randomValues(static_cast<std::size_t>(d), 100 + step);
    const auto g = randomValues(static_cast<std::size_t>(p), 200 + step);
    std::vector<double> hidden(static_cast<std::size_t>(j)),
        logits(static_cast<std::size_t>(outputs));
    for (std::int64_t h = 0; h < j; ++h) {
      double sum = encB[h] + predB[h];
      for (std::int64_t k = 0; k < d; ++k) sum += encW[h * d + k] * f[k];
      for (std::int64_t k = 0; k < p; ++k) sum += predW[h * p + k] * g[k];
      hidden[h] = std::max(sum, 0.0);
    }
    for (std::int64_t o = 0; o < outputs; ++o) {
      logits[o] = outB[o];
      for (std::int64_t h = 0; h < j; ++h) logits[o] += outW[o * j + h] * hidden[h];
    }
    const auto result = joint->prediction(
        features({{"encoder_step", floats({1, d, 1}, f)}, {"decoder_step", floats({1, p, 1}, g)}}));
    const auto written = valuesOf(*output(*result, "logits"));
    ASSERT_EQ(output(*result, "logits")->shape(), (std::vector<std::int64_t>{1, outputs}));
    for (std::int64_t o = 0; o < outputs; ++o) EXPECT_NEAR(written[o], logits[o], 1e-4) << o;

    const auto best = std::max_element(written.begin(), written.begin() + tokens);
    const auto duration = std::max_element(written.begin() + tokens, written.end());
    EXPECT_EQ(output(*result, "token_id")->value(0), best - written.begin());
    EXPECT_EQ(output(*result, "duration")->value(0), duration - (written.begin() + tokens));
    double total = 0;
    for (auto it = written.begin(); it != written.begin() + tokens; ++it)
      total += std::exp(*it - *best);
    EXPECT_NEAR(output(*result, "token_prob")->value(0), 1 / total, 1e-6);
    tokenIds.insert(output(*result, "token_id")->value(0));
    durations.insert(output(*result, "duration")->value(0));
  }
  EXPECT_GT(tokenIds.size(), 2u);
  EXPECT_GT(durations.size(), 2u);
}

}  // namespace
}  // namespace korvane::conformer
