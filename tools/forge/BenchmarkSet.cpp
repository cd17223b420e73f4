#include "tools/forge/BenchmarkSet.hpp"

#include "tools/forge/ModelContract.hpp"
#include "tools/forge/VocabularyFile.hpp"

#include "platform/coreml/SplitMix64.hpp"

#include <cmath>
#include <functional>
#include <numeric>

namespace forge {
namespace {

using platform::MLMultiArrayDataType;
using platform::ModelBuilder;
using Value = ModelBuilder::Value;

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// The set's constants, made at load or stored as blobs (BenchmarkSetOptions::weights). As
// blobs they hold exactly the values the loader makes of the compact forms.
class Weights {
 public:
  Weights(std::uint64_t seed, WeightForm form) : seed_(seed), form_(form) {}

  // Uniform weights scaled like a usual initialisation: ±1/√fan-in.
  Value operator()(ModelBuilder& b, std::vector<std::int64_t> shape, std::int64_t fanIn) {
    const double range = 1.0 / std::sqrt(static_cast<double>(fanIn));
    return uniform(b, std::move(shape), seed_++, -range, range);
  }

  Value uniform(ModelBuilder& b, std::vector<std::int64_t> shape, std::uint64_t seed, double low,
                double high) {
    if (form_ == WeightForm::made) return b.uniform(f32, std::move(shape), seed, low, high);
    std::vector<float> values(static_cast<std::size_t>(count(shape)));
    platform::SplitMix64 generator(seed);
    for (auto& v : values) v = static_cast<float>(generator.nextUniform(low, high));
    return b.constant(std::move(shape), values);
  }

  Value sparse(ModelBuilder& b, std::vector<std::int64_t> shape, double background,
               std::vector<std::pair<std::int64_t, double>> entries) {
    if (form_ == WeightForm::made) return b.sparse(f32, std::move(shape), background, entries);
    std::vector<float> values(static_cast<std::size_t>(count(shape)),
                              static_cast<float>(background));
    for (const auto& [index, value] : entries)
      values[static_cast<std::size_t>(index)] = static_cast<float>(value);
    return b.constant(std::move(shape), values);
  }

  Value fill(ModelBuilder& b, std::vector<std::int64_t> shape, double value) {
    if (form_ == WeightForm::made) return b.fill(f32, std::move(shape), value);
    return sparse(b, std::move(shape), value, {});
  }

 private:
  static std::int64_t count(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1},
                           std::multiplies<std::int64_t>());
  }

  std::uint64_t seed_;
  WeightForm form_;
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

// ---- The conformer front end ----

constexpr std::int64_t kWindow = 512;  // transform points
constexpr std::int64_t kHop = 160;     // 10 ms
constexpr std::int64_t kBins = kWindow / 2 + 1;
constexpr std::int64_t kMelFrames = kModelSamples / kHop + 1;  // 1,501
constexpr std::int64_t kSubsamplingChannels = 256;
constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kConvKernel = 9;

Features addMelFrontEnd(ModelBuilder& b, Weights& weights, Value audio, Value audioLength,
                        std::int64_t channels) {
  // Pre-emphasis: y[0] = x[0], y[t] = x[t] − 0.97 x[t − 1].
  Value rest = b.sub(b.slice(audio, {0, 1}, {1, kModelSamples}),
                     b.mul(b.slice(audio, {0, 0}, {1, kModelSamples - 1}), b.scalar(0.97f)));
  Value emphasised = b.concat({b.slice(audio, {0, 0}, {1, 1}), rest}, 1);
  Value padded = b.reflectPad(b.reshape(emphasised, {1, 1, kModelSamples}),
                              {0, 0, 0, 0, kWindow / 2, kWindow / 2});
  ModelBuilder::Conv1dOptions framing;
  framing.stride = kHop;
  Value spectrum =
      b.conv1d(padded, weights(b, {2 * kBins, 1, kWindow}, kWindow), std::nullopt, framing);
  Value real = b.slice(spectrum, {0, 0, 0}, {1, kBins, kMelFrames});
  Value imaginary = b.slice(spectrum, {0, kBins, 0}, {1, 2 * kBins, kMelFrames});
  Value power = b.add(b.square(real), b.square(imaginary));
  Value filters = weights.uniform(b, {channels, kBins}, 0x3E1, 0, 2.0 / static_cast<double>(kBins));
  Value mel = b.log(b.add(b.matmul(filters, power), b.scalar(5.96e-8f)));
  // Per feature over time: zero mean, unit deviation.
  Value centred = b.sub(mel, b.reduceMean(mel, {2}));
  Value deviation = b.sqrt(b.reduceMean(b.square(centred), {2}));
  return {b.div(centred, b.add(deviation, b.scalar(1e-5f))),
          ModelContract::featureLength(b, audioLength)};
}

struct ConformerShape {
  std::int64_t width;   // d_model
  std::int64_t frames;  // after subsampling
  std::int64_t headWidth() const { return width / kHeads; }
};

Value layerNorm(ModelBuilder& b, Weights& w, Value x, std::int64_t width) {
  return b.layerNorm(x, w.fill(b, {width}, 1), w.fill(b, {width}, 0));
}

Value feedForward(ModelBuilder& b, Weights& w, Value x, std::int64_t width) {
  const std::int64_t inner = 4 * width;
  Value up = b.linear(layerNorm(b, w, x, width), w(b, {inner, width}, width), w(b, {inner}, width));
  Value down = b.linear(b.silu(up), w(b, {width, inner}, inner), w(b, {width}, inner));
  return b.add(x, b.mul(down, b.scalar(0.5f)));
}

// Multi-head attention with relative positions over x [T, H]; `positions` [2T − 1, H].
Value attention(ModelBuilder& b, Weights& w, Value x, Value positions, const ConformerShape& s) {
  const std::int64_t t = s.frames, d = s.width, dk = s.headWidth();
  Value normed = layerNorm(b, w, x, d);
  auto heads = [&](Value v, std::int64_t rows) {
    return b.transpose(b.reshape(v, {rows, kHeads, dk}), {1, 0, 2});  // [heads, rows, dk]
  };
  auto project = [&](Value v) { return b.linear(v, w(b, {d, d}, d), w(b, {d}, d)); };
  Value q = heads(project(normed), t);
  Value k = heads(project(normed), t);
  Value v = heads(project(normed), t);
  Value p = heads(b.linear(positions, w(b, {d, d}, d)), 2 * t - 1);
  Value qu = b.add(q, w(b, {kHeads, 1, dk}, dk));
  Value qv = b.add(q, w(b, {kHeads, 1, dk}, dk));
  Value content = b.matmul(qu, k, false, true);   // [heads, T, T]
  Value relative = b.matmul(qv, p, false, true);  // [heads, T, 2T − 1]
  // The relative shift: row i of the result reads positions T − 1 − i + j.
  Value shifted = b.pad(relative, {0, 0, 0, 0, 1, 0});
  shifted = b.slice(b.reshape(shifted, {kHeads, 2 * t, t}), {0, 1, 0}, {kHeads, 2 * t, t});
  shifted = b.slice(b.reshape(shifted, {kHeads, t, 2 * t - 1}), {0, 0, 0}, {kHeads, t, t});
  Value scores = b.mul(b.add(content, shifted), b.scalar(static_cast<float>(1.0 / std::sqrt(dk))));
  Value mixed = b.matmul(b.softmax(scores, -1), v);  // [heads, T, dk]
  Value joined = b.reshape(b.transpose(mixed, {1, 0, 2}), {t, d});
  return b.add(x, b.linear(joined, w(b, {d, d}, d), w(b, {d}, d)));
}

Value convolution(ModelBuilder& b, Weights& w, Value x, const ConformerShape& s) {
  const std::int64_t t = s.frames, d = s.width;
  Value gated = b.glu(b.linear(layerNorm(b, w, x, d), w(b, {2 * d, d}, d), w(b, {2 * d}, d)), -1);
  Value channels = b.reshape(b.transpose(gated, {1, 0}), {1, d, t});
  ModelBuilder::Conv1dOptions depthwise;
  depthwise.padLeft = depthwise.padRight = (kConvKernel - 1) / 2;
  depthwise.groups = d;
  Value mixed =
      b.conv1d(channels, w(b, {d, 1, kConvKernel}, kConvKernel), w(b, {d}, kConvKernel), depthwise);
  // Batch normalisation folded into a scale and a shift per channel.
  Value normed = b.add(b.mul(mixed, w.uniform(b, {d, 1}, 0xB17, 0.5, 1.5)), w(b, {d, 1}, d));
  Value back = b.transpose(b.reshape(b.silu(normed), {d, t}), {1, 0});
  return b.add(x, b.linear(back, w(b, {d, d}, d), w(b, {d}, d)));
}

// mel [1, C, F] → [T, H] after the 8× subsampling.
Value subsample(ModelBuilder& b, Weights& w, Value mel, std::int64_t channels,
                const ConformerShape& s) {
  const std::int64_t c = kSubsamplingChannels;
  Value image = b.reshape(b.transpose(mel, {0, 2, 1}), {1, 1, kMelFrames, channels});
  ModelBuilder::Conv2dOptions strided;
  strided.strideH = strided.strideW = 2;
  strided.padTop = strided.padBottom = strided.padLeft = strided.padRight = 1;
  Value x = b.relu(b.conv2d(image, w(b, {c, 1, 3, 3}, 9), w(b, {c}, 9), strided));
  for (int stage = 0; stage < 2; ++stage) {
    ModelBuilder::Conv2dOptions depthwise = strided;
    depthwise.groups = c;
    x = b.conv2d(x, w(b, {c, 1, 3, 3}, 9), w(b, {c}, 9), depthwise);
    x = b.relu(b.conv2d(x, w(b, {c, c, 1, 1}, c), w(b, {c}, c), {}));
  }
  const auto& shape = b.shape(x);  // [1, c, T, F / 8]
  const std::int64_t features = c * shape[3];
  Value rows = b.reshape(b.transpose(x, {0, 2, 1, 3}), {s.frames, features});
  Value projected = b.linear(rows, w(b, {s.width, features}, features), w(b, {s.width}, features));
  return b.mul(projected, b.scalar(static_cast<float>(std::sqrt(static_cast<double>(s.width)))));
}

void addConformerEncoder(ModelBuilder& b, Weights& w, Value mel, Value melLength,
                         std::int64_t channels, std::int64_t width, std::int64_t layers) {
  const ConformerShape s{width, kModelFrames};
  Value x = subsample(b, w, mel, channels, s);
  Value positions = w.uniform(b, {2 * s.frames - 1, width}, 0x705, -1, 1);
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    x = feedForward(b, w, x, width);
    x = attention(b, w, x, positions, s);
    x = convolution(b, w, x, s);
    x = layerNorm(b, w, feedForward(b, w, x, width), width);
  }
  b.output("encoder", b.reshape(b.transpose(x, {1, 0}), {1, width, s.frames}));
  b.output("encoder_length", ModelContract::encoderLength(b, melLength));
}

}  // namespace

ModelSet BenchmarkSet::build(const Layout& layout, const BenchmarkSetOptions& options) {
  const std::int64_t width = layout.encoderHiddenSize;
  const std::int64_t vocabulary = layout.blankId + 1;
  const std::int64_t hidden = kDecoderHiddenSize;
  Weights weights(options.seed, options.weights);
  ModelSet set;
  set.layout = layout;
  set.vocabulary = VocabularyFile::placeholders(layout.blankId);

  const std::int64_t channels = options.featureChannels;
  auto encode = [&](ModelBuilder& b, Value mel, Value melLength) {
    if (options.conformer) {
      addConformerEncoder(b, weights, mel, melLength, channels, width, options.encoderLayers);
    } else {
      addEncoder(b, weights, mel, melLength, channels, width);
    }
  };
  ModelBuilder preprocessor;
  auto audio = ModelContract::declareAudioInputs(preprocessor);
  Features features =
      options.conformer ? addMelFrontEnd(preprocessor, weights, audio.audio, audio.length, channels)
                        : addFrontEnd(preprocessor, weights, audio.audio, audio.length, channels);
  if (layout.fusedEncoder) {
    encode(preprocessor, features.mel, features.melLength);
  } else {
    preprocessor.output("mel", features.mel);
    preprocessor.output("mel_length", features.melLength);
    ModelBuilder encoder;
    Value mel =
        encoder.input("mel", f32, {1, channels, options.conformer ? kMelFrames : kModelFrames});
    Value melLength = encoder.input("mel_length", i32, {1});
    encode(encoder, mel, melLength);
    set.models.emplace(ModelRole::encoder, std::move(encoder));
  }
  set.models.emplace(ModelRole::preprocessor, std::move(preprocessor));

  ModelBuilder decoder;
  auto state = ModelContract::declareDecoderInputs(decoder, layout.decoderLayers);
  Value embedded = decoder.gather(
      weights.uniform(decoder, {vocabulary, hidden}, options.seed + 1000, -1, 1), state.targets, 0);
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
  Value tokenBias = weights.sparse(joint, {vocabulary}, 0, blankBias);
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
