#include "tools/forge/BenchmarkSet.hpp"

#include "tools/forge/VocabularyFile.hpp"

#include "engine/Conformer/ConformerGraph.hpp"
#include "engine/Conformer/ModelContract.hpp"
#include "engine/Conformer/WeightSource.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>

namespace forge {
namespace {

using korvane::conformer::ConformerGraph;
using korvane::conformer::ModelContract;
using korvane::conformer::SetShape;
using platform::MLMultiArrayDataType;
using platform::ModelBuilder;
using Value = ModelBuilder::Value;

constexpr auto f32 = MLMultiArrayDataType::float32;

// The joint's bias favours one duration, so that a window decodes at about one token per
// that many frames whatever the seed.
constexpr std::int64_t kFavouredDuration = 3;
constexpr double kDurationBias = 1.0;

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1},
                         std::multiplies<std::int64_t>());
}

// Seeded constants, made at load or stored as blobs (BenchmarkSetOptions::weights). As
// blobs they hold exactly the values the loader makes of the compact forms.
class Constants {
 public:
  explicit Constants(WeightForm form) : form_(form) {}

  // Elements [first, first + count) of the uniform draws from `seed`.
  static std::vector<float> draws(std::int64_t count, std::uint64_t seed, double low, double high,
                                  std::int64_t first = 0) {
    std::vector<float> values(static_cast<std::size_t>(count));
    auto generator = platform::SplitMix64::skipped(seed, static_cast<std::uint64_t>(first));
    for (auto& v : values) v = static_cast<float>(generator.nextUniform(low, high));
    return values;
  }

  Value uniform(ModelBuilder& b, std::vector<std::int64_t> shape, std::uint64_t seed, double low,
                double high, std::int64_t first = 0) {
    // The draws from `first` on are the draws of the generator skipped that far.
    const std::uint64_t start =
        seed + static_cast<std::uint64_t>(first) * platform::SplitMix64::kIncrement;
    if (form_ == WeightForm::made) return b.uniform(f32, std::move(shape), start, low, high);
    return b.constant(shape, draws(elementCount(shape), seed, low, high, first));
  }

  Value sparse(ModelBuilder& b, std::vector<std::int64_t> shape, double background,
               std::vector<std::pair<std::int64_t, double>> entries) {
    if (form_ == WeightForm::made) return b.sparse(f32, std::move(shape), background, entries);
    std::vector<float> values(static_cast<std::size_t>(elementCount(shape)),
                              static_cast<float>(background));
    for (const auto& [index, value] : entries)
      values[static_cast<std::size_t>(index)] = static_cast<float>(value);
    return b.constant(std::move(shape), values);
  }

 private:
  WeightForm form_;
};

// A checkpoint of the set's shape made of seeded values: each tensor uniform ±1/√fan-in
// from a seed of its own, but for the layer norms (1 and 0), the batch norms' scales and
// variances (0.5 to 1.5), the embedding (±1), the window and the filters (positive) and the
// joint's output bias (0 but for the favoured duration and the blank's `blankBias`).
class SeededWeights final : public korvane::conformer::WeightSource {
 public:
  SeededWeights(const SetShape& shape, std::uint64_t seed, WeightForm form, double blankBias)
      : constants_(form), standInSeed_(seed + 1) {
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const auto& tensor : korvane::conformer::checkpointTensors(shape)) {
      if (tensor.kind == korvane::conformer::TensorKind::floating)
        shapes[tensor.key] = tensor.shape;
    }
    const std::string jointBias =
        "joint.joint_net." + std::to_string(shape.jointOutputLayer) + ".bias";
    std::uint64_t next = seed;
    for (const auto& [key, tensorShape] : shapes) {
      Spec spec;
      spec.count = elementCount(tensorShape);
      spec.seed = (next += 0x1000);
      auto endsWith = [&](const std::string& suffix) {
        return key.size() >= suffix.size() &&
               key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      const bool layerNorm = key.find(".norm_") != std::string::npos;
      if (key == jointBias) {
        spec.uniform = false;
        spec.entries[shape.blankId() + 1 + kFavouredDuration] = kDurationBias;
        if (blankBias != 0) spec.entries[shape.blankId()] = blankBias;
      } else if (layerNorm) {
        spec.uniform = false;
        spec.low = endsWith(".weight") ? 1 : 0;
      } else if (endsWith("batch_norm.weight") || endsWith("running_var")) {
        spec.low = 0.5, spec.high = 1.5;
      } else if (endsWith("running_mean")) {
        spec.low = -0.1, spec.high = 0.1;
      } else if (key == "decoder.prediction.embed.weight") {
        spec.low = -1, spec.high = 1;
      } else if (key == "preprocessor.featurizer.window") {
        spec.low = 0, spec.high = 1;
      } else if (key == "preprocessor.featurizer.fb") {
        spec.low = 0, spec.high = 2.0 / static_cast<double>(tensorShape.back());
      } else {
        // A weight's fan-in is its elements per output row; a bias takes its weight's.
        std::vector<std::int64_t> weightShape = tensorShape;
        if (tensorShape.size() == 1) {
          std::string weight = key;
          const auto at = key.rfind("bias");
          if (at != std::string::npos) weight.replace(at, 4, "weight");
          weightShape = shapes.count(weight) ? shapes.at(weight) : tensorShape;
        }
        const std::int64_t fanIn =
            weightShape.size() > 1 ? elementCount(weightShape) / weightShape[0] : weightShape[0];
        const double range = 1.0 / std::sqrt(static_cast<double>(fanIn));
        spec.low = -range, spec.high = range;
      }
      specs_[key] = spec;
    }
  }

  Value constant(ModelBuilder& b, const std::string& key, std::vector<std::int64_t> shape,
                 std::int64_t first) override {
    const Spec& spec = find(key, elementCount(shape), first);
    if (spec.uniform)
      return constants_.uniform(b, std::move(shape), spec.seed, spec.low, spec.high, first);
    std::vector<std::pair<std::int64_t, double>> entries;
    const std::int64_t count = elementCount(shape);
    for (const auto& [index, value] : spec.entries) {
      if (index >= first && index < first + count) entries.emplace_back(index - first, value);
    }
    return constants_.sparse(b, std::move(shape), spec.low, entries);
  }

  std::vector<float> values(const std::string& key) override {
    const Spec& spec = find(key, 0, 0);
    if (spec.uniform) return Constants::draws(spec.count, spec.seed, spec.low, spec.high);
    std::vector<float> values(static_cast<std::size_t>(spec.count), static_cast<float>(spec.low));
    for (const auto& [index, value] : spec.entries)
      values[static_cast<std::size_t>(index)] = static_cast<float>(value);
    return values;
  }

  // A stand-in for a constant the writer computed: seeded uniform between the least and the
  // greatest of its values, so that it costs what the real one costs and can be made at load.
  Value standIn(ModelBuilder& b, std::vector<std::int64_t> shape,
                const std::vector<float>& values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return constants_.uniform(b, std::move(shape), standInSeed_ += 0x1000, *low, *high);
  }

  // Seeded uniform weights ±1/√fan-in of the stand-in front end, which no checkpoint holds.
  Value standInWeight(ModelBuilder& b, std::vector<std::int64_t> shape, std::int64_t fanIn) {
    const double range = 1.0 / std::sqrt(static_cast<double>(fanIn));
    return constants_.uniform(b, std::move(shape), standInSeed_ += 0x1000, -range, range);
  }

 private:
  // Uniform between `low` and `high`, or `low` but for the entries.
  struct Spec {
    bool uniform = true;
    std::uint64_t seed = 0;
    double low = 0, high = 0;
    std::map<std::int64_t, double> entries;
    std::int64_t count = 0;
  };

  const Spec& find(const std::string& key, std::int64_t count, std::int64_t first) const {
    const auto spec = specs_.find(key);
    if (spec == specs_.end() || first < 0 || first + count > spec->second.count)
      throw platform::Error("Forge", 1, "No checkpoint tensor \"" + key + "\" of that extent");
    return spec->second;
  }

  Constants constants_;
  std::uint64_t standInSeed_;
  std::map<std::string, Spec> specs_;
};

struct Features {
  Value mel;
  Value length;
};

// The stand-in front end: "mel" [1, C, 188] from one framing convolution, and an encoder
// of one 1×1 convolution.
Features addStandInFrontEnd(ModelBuilder& b, SeededWeights& weights, Value audio, Value audioLength,
                            std::int64_t channels) {
  ModelBuilder::Conv1dOptions conv;
  conv.stride = kSamplesPerFrame;
  conv.padRight = kModelFrames * kSamplesPerFrame - kModelSamples;
  Value frames =
      b.conv1d(b.reshape(audio, {1, 1, kModelSamples}),
               weights.standInWeight(b, {channels, 1, kSamplesPerFrame}, kSamplesPerFrame),
               std::nullopt, conv);
  return {b.tanh(frames), ModelContract::featureLength(b, audioLength)};
}

void addStandInEncoder(ModelBuilder& b, SeededWeights& weights, Value mel, Value melLength,
                       std::int64_t channels, std::int64_t width) {
  Value projected = b.conv1d(mel, weights.standInWeight(b, {width, channels, 1}, channels),
                             weights.standInWeight(b, {width}, channels), {});
  b.output("encoder", b.tanh(projected));
  b.output("encoder_length", ModelContract::encoderLength(b, melLength));
}

}  // namespace

SetShape BenchmarkSet::shape(const Layout& layout, const BenchmarkSetOptions& options) {
  SetShape shape;
  shape.melBins = options.featureChannels;
  shape.width = layout.encoderHiddenSize;
  shape.layers = options.encoderLayers;
  shape.vocabulary = layout.blankId;
  shape.predictionWidth = kDecoderHiddenSize;
  shape.predictionLayers = layout.decoderLayers;
  shape.jointWidth = options.jointHiddenSize;
  return shape;
}

ModelSet BenchmarkSet::build(const Layout& layout, const BenchmarkSetOptions& options) {
  const SetShape setShape = shape(layout, options);
  SeededWeights weights(setShape, options.seed, options.weights, options.blankBias);
  ConformerGraph graph(setShape, weights,
                       [&weights](ModelBuilder& b, std::vector<std::int64_t> shape,
                                  const std::vector<float>& values) {
                         return weights.standIn(b, std::move(shape), values);
                       });
  graph.setLengthMasks(options.encoderMasks);
  ModelSet set;
  set.layout = layout;
  set.vocabulary = VocabularyFile::placeholders(layout.blankId);

  if (options.conformer) {
    if (layout.fusedEncoder) {
      set.models.emplace(ModelRole::preprocessor, graph.fusedPreprocessor());
    } else {
      set.models.emplace(ModelRole::preprocessor, graph.preprocessor());
      set.models.emplace(ModelRole::encoder, graph.encoder());
    }
  } else {
    const std::int64_t channels = options.featureChannels;
    const std::int64_t width = setShape.width;
    ModelBuilder preprocessor;
    auto audio = ModelContract::declareAudioInputs(preprocessor);
    Features features =
        addStandInFrontEnd(preprocessor, weights, audio.audio, audio.length, channels);
    if (layout.fusedEncoder) {
      addStandInEncoder(preprocessor, weights, features.mel, features.length, channels, width);
    } else {
      preprocessor.output("mel", features.mel);
      preprocessor.output("mel_length", features.length);
      ModelBuilder encoder;
      auto input = ModelContract::declareFeatureInputs(encoder, channels, kModelFrames);
      addStandInEncoder(encoder, weights, input.mel, input.length, channels, width);
      set.models.emplace(ModelRole::encoder, std::move(encoder));
    }
    set.models.emplace(ModelRole::preprocessor, std::move(preprocessor));
  }
  set.models.emplace(ModelRole::decoder, graph.decoder());
  set.models.emplace(ModelRole::joint, graph.joint());
  return set;
}

}  // namespace forge
