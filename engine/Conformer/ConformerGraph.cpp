/*
 * Builds the model graphs of a Conformer transducer set from named weights: preprocessor (audio to
 * normalised log-mel), encoder (mel to [1, D, T] frames), a fused graph of both, decoder (LSTM
 * prediction network) and joint (token, probability, duration). Each builder returns a fresh
 * ModelBuilder whose inputs come from ModelContract. Weights are read by key from the
 * WeightSource. Values folded on the host (transform weights, positional table, merged biases,
 * folded batch norm) go through computed(), which defers to the injected ComputedConstant when one
 * is set. All sizes are fixed at kModelSamples, kMelFrames and kModelFrames.
 */
#include "engine/Conformer/ConformerGraph.hpp"

#include "engine/Conformer/ModelContract.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <utility>

namespace korvane::conformer {
namespace {

using platform::MLMultiArrayDataType;
using platform::ModelBuilder;
using Value = ModelBuilder::Value;

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// NeMo's log guard, 2⁻²⁴, exactly.
constexpr float kLogGuard = 0x1p-24f;
constexpr double kNormEpsilon = 1e-5;
// What masked attention scores are set to before the softmax.
constexpr float kMaskedScore = -10000.0f;

// 0, 1, ..., n − 1 (int32), made by doubling from scalars: the file holds no table, and the
// load computes it once (concat and add of constants run at load).
Value indices(ModelBuilder& b, std::int64_t n) {
  // For n = 5: [0] → [0, 1] → [0..3] → [0..7], then sliced to [0..4]. For n = 1 the loop does not
  // run and [0] is kept.
  Value run = b.scalarInt(0);
  for (std::int64_t length = 1; length < n; length *= 2)
    run = b.concat({run, b.add(run, b.scalarInt(static_cast<std::int32_t>(length)))}, 0);
  return b.slice(run, {0}, {n});
}

// [n] Float32: 1 at the frames below `length` [1], 0 from it on.
Value validFrames(ModelBuilder& b, Value length, std::int64_t n) {
  // length − index, clamped to [0, 1]: length 3 with n 5 gives [3, 2, 1, 0, -1], which becomes [1,
  // 1, 1, 0, 0].
  return b.cast(b.clamp(b.sub(length, indices(b, n)), 0, 1), f32);
}

// The transform as a convolution's weights [2 · bins, 1, points]: rows k the real parts,
// rows bins + k the imaginary parts, of the window centred in the transform's points.
std::vector<float> transformWeights(const std::vector<float>& window) {
  // offset centres the window in the transform; every point outside it keeps weight 0.
  const std::int64_t offset = (kTransformPoints - kWindowLength) / 2;
  std::vector<float> weights(static_cast<std::size_t>(2 * kBins * kTransformPoints), 0.0f);
  for (std::int64_t k = 0; k < kBins; ++k) {
    for (std::int64_t i = 0; i < kWindowLength; ++i) {
      const std::int64_t n = offset + i;
      // The phase from k·n mod points keeps the table's symmetries exact.
      const double angle = 2 * std::numbers::pi * static_cast<double>((k * n) % kTransformPoints) /
                           static_cast<double>(kTransformPoints);
      const double w = window[static_cast<std::size_t>(i)];
      weights[static_cast<std::size_t>(k * kTransformPoints + n)] =
          static_cast<float>(w * std::cos(angle));
      // The negative sine gives the imaginary part of x·e^(−iθ).
      weights[static_cast<std::size_t>((kBins + k) * kTransformPoints + n)] =
          static_cast<float>(-w * std::sin(angle));
    }
  }
  return weights;
}

// The relative positional table [2T − 1, D]: row j holds position p = T − 1 − j,
// sin(p·ωᵢ) at 2i and cos(p·ωᵢ) at 2i + 1, ωᵢ = 10000^(−2i/D), in float32 as NeMo makes it.
std::vector<float> positionalTable(std::int64_t frames, std::int64_t width) {
  // exp(2i · rate) = 10000^(−2i/width), computed in float.
  const float rate = static_cast<float>(-(std::log(10000.0) / static_cast<double>(width)));
  std::vector<float> table(static_cast<std::size_t>((2 * frames - 1) * width));
  for (std::int64_t j = 0; j < 2 * frames - 1; ++j) {
    // Row 0 is position T − 1 and the last row is −(T − 1), the order the relative shift in
    // attention reads.
    const auto p = static_cast<float>(frames - 1 - j);
    for (std::int64_t i = 0; i < width / 2; ++i) {
      const float omega = std::exp(static_cast<float>(2 * i) * rate);
      const double angle = static_cast<double>(p * omega);
      table[static_cast<std::size_t>(j * width + 2 * i)] = static_cast<float>(std::sin(angle));
      table[static_cast<std::size_t>(j * width + 2 * i + 1)] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

std::string layerKey(std::int64_t layer) {
  return "encoder.layers." + std::to_string(layer) + ".";
}

}  // namespace

ConformerGraph::ConformerGraph(SetShape shape, WeightSource& weights, ComputedConstant computed)
    : shape_(std::move(shape)), weights_(weights), computed_(std::move(computed)) {}

Value ConformerGraph::computed(ModelBuilder& b, std::vector<std::int64_t> shape,
                               const std::vector<float>& values) {
  // When no ComputedConstant is injected, the values become a plain constant in the graph.
  if (computed_) return computed_(b, std::move(shape), values);
  return b.constant(std::move(shape), values);
}

Value ConformerGraph::linear(ModelBuilder& b, const std::string& key, Value x, std::int64_t out,
                             std::int64_t in, bool bias) {
  // Weights are read as [out, in], the shape b.linear is given.
  Value weight = weights_.constant(b, key + ".weight", {out, in});
  if (!bias) return b.linear(x, weight);
  return b.linear(x, weight, weights_.constant(b, key + ".bias", {out}));
}

Value ConformerGraph::layerNorm(ModelBuilder& b, const std::string& key, Value x) {
  const std::int64_t d = shape_.width;
  return b.layerNorm(x, weights_.constant(b, key + ".weight", {d}),
                     weights_.constant(b, key + ".bias", {d}), kNormEpsilon);
}

ConformerGraph::Features ConformerGraph::addFrontEnd(ModelBuilder& b, Value audio,
                                                     Value audioLength) {
  const std::int64_t bins = shape_.melBins;
  // Pre-emphasis: y[0] = x[0], y[t] = x[t] − 0.97 x[t − 1].
  Value rest = b.sub(b.slice(audio, {0, 1}, {1, kModelSamples}),
                     b.mul(b.slice(audio, {0, 0}, {1, kModelSamples - 1}), b.scalar(0.97f)));
  // The first sample passes through unchanged; every later sample has 0.97 of its predecessor
  // subtracted.
  Value emphasised = b.concat({b.slice(audio, {0, 0}, {1, 1}), rest}, 1);
  // Reflect padding of half the transform size on both sides centres each frame on its hop.
  Value padded = b.reflectPad(b.reshape(emphasised, {1, 1, kModelSamples}),
                              {0, 0, 0, 0, kTransformPoints / 2, kTransformPoints / 2});
  ModelBuilder::Conv1dOptions framing;
  framing.stride = kHop;
  // A stride-kHop convolution with these weights computes the framed transform: output channels 0
  // … kBins − 1 hold the real parts and kBins … 2·kBins − 1 the imaginary parts.
  Value transform = computed(b, {2 * kBins, 1, kTransformPoints},
                             transformWeights(weights_.values("preprocessor.featurizer.window")));
  Value spectrum = b.conv1d(padded, transform, std::nullopt, framing);
  Value real = b.slice(spectrum, {0, 0, 0}, {1, kBins, kMelFrames});
  Value imaginary = b.slice(spectrum, {0, kBins, 0}, {1, 2 * kBins, kMelFrames});
  // The power spectrum, re² + im², per bin and frame.
  Value power = b.add(b.square(real), b.square(imaginary));
  Value filters = weights_.constant(b, "preprocessor.featurizer.fb", {bins, kBins});
  // The filter bank [F, bins] times the power [1, bins, frames]; the guard turns zero power into
  // log(2⁻²⁴) instead of −∞.
  Value mel = b.log(b.add(b.matmul(filters, power), b.scalar(kLogGuard)));  // [1, F, frames]

  // Per feature over the n valid frames: zero mean and unit deviation (Bessel's n − 1);
  // the frames past them 0.
  Value frames = ModelContract::featureLength(b, audioLength);
  // Shaped [1, 1, frames] so it broadcasts over every feature.
  Value valid = b.reshape(validFrames(b, frames, kMelFrames), {1, 1, kMelFrames});
  Value count = b.cast(frames, f32);
  Value mean = b.div(b.reduceSum(b.mul(mel, valid), {2}), count);
  Value centred = b.sub(mel, mean);
  // max(n − 1, 1) keeps a single valid frame from dividing by zero.
  Value degrees = b.cast(b.maximum(b.sub(frames, b.scalarInt(1)), b.scalarInt(1)), f32);
  Value deviation = b.sqrt(b.div(b.reduceSum(b.square(b.mul(centred, valid)), {2}), degrees));
  Value normalised = b.div(centred, b.add(deviation, b.scalar(static_cast<float>(kNormEpsilon))));
  // Masking after the division sets padded frames to exactly 0.
  return {b.mul(normalised, valid), frames};
}

// mel [1, F, frames] → [T, D] after the 8× subsampling.
Value ConformerGraph::subsample(ModelBuilder& b, Value mel) {
  const std::int64_t c = shape_.subsamplingChannels;
  const std::string key = "encoder.pre_encode.";
  // The mel becomes a one-channel image, [1, 1, frames, F], with time as the height.
  Value image = b.reshape(b.transpose(mel, {0, 2, 1}), {1, 1, kMelFrames, shape_.melBins});
  ModelBuilder::Conv2dOptions strided;
  strided.strideH = strided.strideW = 2;
  strided.padTop = strided.padBottom = strided.padLeft = strided.padRight = 1;
  auto conv = [&](Value x, int index, std::vector<std::int64_t> weightShape,
                  const ModelBuilder::Conv2dOptions& options) {
    const std::string name = key + "conv." + std::to_string(index);
    return b.conv2d(x, weights_.constant(b, name + ".weight", std::move(weightShape)),
                    weights_.constant(b, name + ".bias", {c}), options);
  };
  // The first stage: a full 3×3 convolution with stride 2 from 1 channel to C.
  Value x = b.relu(conv(image, 0, {c, 1, 3, 3}, strided));
  ModelBuilder::Conv2dOptions depthwise = strided;
  depthwise.groups = c;
  // Two more stride-2 stages, each a depthwise 3×3 followed by a pointwise 1×1 and ReLU; three
  // stride-2 stages in all give the 8× reduction in time and in frequency.
  for (int stage : {2, 5}) {
    x = conv(x, stage, {c, 1, 3, 3}, depthwise);
    x = b.relu(conv(x, stage + 1, {c, c, 1, 1}, {}));
  }
  // Each frame's [C, F′] flattened channel-major.
  const std::int64_t features = shape_.subsampledFeatures();
  // [1, C, T, F′] is transposed to [1, T, C, F′] and flattened, so each frame holds its channels
  // one after another.
  Value rows = b.reshape(b.transpose(x, {0, 2, 1, 3}), {kModelFrames, features});
  return linear(b, key + "out", rows, shape_.width, features, true);
}

Value ConformerGraph::feedForward(ModelBuilder& b, const std::string& layer,
                                  const std::string& name, Value x) {
  const std::int64_t d = shape_.width, inner = shape_.feedForwardExpansion * d;
  Value normed = layerNorm(b, layer + "norm_" + name, x);
  Value up = linear(b, layer + name + ".linear1", normed, inner, d, shape_.useBias);
  Value down = linear(b, layer + name + ".linear2", b.silu(up), d, inner, shape_.useBias);
  // The feed-forward adds half its output back onto the input.
  return b.add(x, b.mul(down, b.scalar(0.5f)));
}

// Multi-head attention with relative positions over x [T, D]; `positions` [2T − 1, D];
// the masks' `keep` [1, T, T] is 1 where query and key are both valid, `masked` 0 there and
// the masked score elsewhere.
Value ConformerGraph::attention(ModelBuilder& b, const std::string& layer, Value x, Value positions,
                                const std::optional<Masks>& masks) {
  const std::int64_t t = kModelFrames, d = shape_.width, h = shape_.heads, dk = shape_.headWidth();
  const std::string key = layer + "self_attn.";
  Value normed = layerNorm(b, layer + "norm_self_att", x);
  auto heads = [&](Value v, std::int64_t rows) {
    return b.transpose(b.reshape(v, {rows, h, dk}), {1, 0, 2});  // [H, rows, dk]
  };
  auto project = [&](const char* name, Value v) {
    return heads(linear(b, key + name, v, d, d, shape_.useBias), t);
  };
  Value q = project("linear_q", normed);
  Value k = project("linear_k", normed);
  Value v = project("linear_v", normed);
  // Positions are projected without a bias, into the same per-head layout as the queries.
  Value p = heads(linear(b, key + "linear_pos", positions, d, d, false), 2 * t - 1);
  // pos_bias_u goes to the content scores and pos_bias_v to the positional ones.
  Value qu = b.add(q, weights_.constant(b, key + "pos_bias_u", {h, 1, dk}));
  Value qv = b.add(q, weights_.constant(b, key + "pos_bias_v", {h, 1, dk}));
  Value content = b.matmul(qu, k, false, true);   // [H, T, T]
  Value relative = b.matmul(qv, p, false, true);  // [H, T, 2T − 1]
  // The relative shift: row i of the result reads positions T − 1 − i + j.
  Value shifted = b.pad(relative, {0, 0, 0, 0, 1, 0});
  // A zero column is padded on the left, giving [H, T, 2T]. Reshaped to [H, 2T, T], the first row
  // is dropped, leaving [H, 2T − 1, T]; reshaped to [H, T, 2T − 1], the first T columns are kept,
  // so row i is shifted by i.
  shifted = b.slice(b.reshape(shifted, {h, 2 * t, t}), {0, 1, 0}, {h, 2 * t, t});
  shifted = b.slice(b.reshape(shifted, {h, t, 2 * t - 1}), {0, 0, 0}, {h, t, t});
  // Scaled by √dk; with dk 64 the divisor is 8.
  Value scores = b.div(b.add(content, shifted),
                       b.scalar(static_cast<float>(std::sqrt(static_cast<double>(dk)))));
  // Kept scores pass unchanged and every other score becomes -10000.
  if (masks) scores = b.add(b.mul(scores, masks->keep), masks->masked);
  Value weights = b.softmax(scores, -1);
  // A padded query has every score masked, so its softmax is uniform; multiplying by keep sets
  // those rows to 0.
  if (masks) weights = b.mul(weights, masks->keep);
  Value mixed = b.matmul(weights, v);  // [H, T, dk]
  Value joined = b.reshape(b.transpose(mixed, {1, 0, 2}), {t, d});
  return b.add(x, linear(b, key + "linear_out", joined, d, d, shape_.useBias));
}

// The convolution module over x [T, D]; the masks' `validColumn` [T, 1] is 1 at the valid
// frames.
Value ConformerGraph::convolution(ModelBuilder& b, const std::string& layer, Value x,
                                  const std::optional<Masks>& masks) {
  const std::int64_t t = kModelFrames, d = shape_.width, kernel = shape_.convKernel;
  const std::string key = layer + "conv.";
  Value normed = layerNorm(b, layer + "norm_conv", x);
  // The GLU halves 2D channels back to D.
  Value gated = b.glu(linear(b, key + "pointwise_conv1", normed, 2 * d, d, shape_.useBias), -1);
  // Padded frames must not reach the valid ones through the kernel.
  if (masks) gated = b.mul(gated, masks->validColumn);
  // Reshaped to [1, D, T] so the convolution runs along time.
  Value channels = b.reshape(b.transpose(gated, {1, 0}), {1, d, t});
  ModelBuilder::Conv1dOptions depthwise;
  // (kernel − 1)/2 on both sides keeps T frames for an odd kernel.
  depthwise.padLeft = depthwise.padRight = (kernel - 1) / 2;
  depthwise.groups = d;
  Value mixed =
      b.conv1d(channels, weights_.constant(b, key + "depthwise_conv.weight", {d, 1, kernel}),
               std::nullopt, depthwise);
  // The depthwise bias and the batch norm (running statistics) as one scale and shift.
  const auto gamma = weights_.values(key + "batch_norm.weight");
  const auto beta = weights_.values(key + "batch_norm.bias");
  const auto mean = weights_.values(key + "batch_norm.running_mean");
  const auto variance = weights_.values(key + "batch_norm.running_var");
  std::vector<float> convBias(static_cast<std::size_t>(d), 0.0f);
  if (shape_.useBias) convBias = weights_.values(key + "depthwise_conv.bias");
  std::vector<float> scale(static_cast<std::size_t>(d)), shift(static_cast<std::size_t>(d));
  for (std::size_t i = 0; i < scale.size(); ++i) {
    // y = γ(x + bias − mean)/√(var + ε) + β is folded into scale·x + shift, with scale = γ/√(var +
    // ε) and shift = β + scale·(bias − mean).
    const double s = gamma[i] / std::sqrt(static_cast<double>(variance[i]) + kNormEpsilon);
    scale[i] = static_cast<float>(s);
    shift[i] = static_cast<float>(beta[i] + s * (static_cast<double>(convBias[i]) - mean[i]));
  }
  Value folded = b.add(b.mul(mixed, computed(b, {d, 1}, scale)), computed(b, {d, 1}, shift));
  Value back = b.transpose(b.reshape(b.silu(folded), {d, t}), {1, 0});
  return b.add(x, linear(b, key + "pointwise_conv2", back, d, d, shape_.useBias));
}

void ConformerGraph::addEncoder(ModelBuilder& b, Value mel, Value melLength) {
  const std::int64_t t = kModelFrames, d = shape_.width;
  Value length = ModelContract::encoderLength(b, melLength);
  Value x = subsample(b, mel);
  // xscaling multiplies the subsampled frames by √D.
  if (shape_.xscaling)
    x = b.mul(x, b.scalar(static_cast<float>(std::sqrt(static_cast<double>(d)))));
  Value positions = computed(b, {2 * t - 1, d}, positionalTable(t, d));
  std::optional<Masks> masks;
  if (lengthMasks_) {
    Value valid = validFrames(b, length, t);
    // keep is the outer product of the valid frames: 1 only where both query and key are valid.
    Value keep = b.mul(b.reshape(valid, {1, t, 1}), b.reshape(valid, {1, 1, t}));
    // 0 where kept, the masked score elsewhere: scores · keep + masked replaces the masked
    // ones.
    Value masked = b.mul(b.sub(keep, b.scalar(1.0f)), b.scalar(-kMaskedScore));
    // (keep − 1)·10000 is 0 where kept and −10000 elsewhere.
    masks = Masks{keep, masked, b.reshape(valid, {t, 1})};
  }
  // Each layer runs feed-forward, attention, convolution, then the second feed-forward, with a
  // final norm.
  for (std::int64_t layer = 0; layer < shape_.layers; ++layer) {
    const std::string key = layerKey(layer);
    x = feedForward(b, key, "feed_forward1", x);
    x = attention(b, key, x, positions, masks);
    x = convolution(b, key, x, masks);
    x = layerNorm(b, key + "norm_out", feedForward(b, key, "feed_forward2", x));
  }
  // Transposed back to [1, D, T], the layout the decoder reads frames from.
  b.output("encoder", b.reshape(b.transpose(x, {1, 0}), {1, d, t}));
  b.output("encoder_length", length);
}

ModelBuilder ConformerGraph::preprocessor() {
  ModelBuilder b;
  auto audio = ModelContract::declareAudioInputs(b);
  Features features = addFrontEnd(b, audio.audio, audio.length);
  b.output("mel", features.mel);
  b.output("mel_length", features.length);
  return b;
}

ModelBuilder ConformerGraph::encoder() {
  ModelBuilder b;
  auto features = ModelContract::declareFeatureInputs(b, shape_.melBins, kMelFrames);
  addEncoder(b, features.mel, features.length);
  return b;
}

ModelBuilder ConformerGraph::fusedPreprocessor() {
  ModelBuilder b;
  auto audio = ModelContract::declareAudioInputs(b);
  Features features = addFrontEnd(b, audio.audio, audio.length);
  addEncoder(b, features.mel, features.length);
  return b;
}

ModelBuilder ConformerGraph::decoder() {
  const std::int64_t p = shape_.predictionWidth;
  ModelBuilder b;
  auto state = ModelContract::declareDecoderInputs(b, shape_.predictionLayers, p);
  const std::string key = "decoder.prediction.";
  // The embedding has vocabulary + 1 rows, so the blank id also has an embedding.
  Value embedded = b.gather(weights_.constant(b, key + "embed.weight", {shape_.vocabulary + 1, p}),
                            state.targets, 0);
  std::vector<ModelBuilder::LstmLayer> layers;
  for (std::int64_t layer = 0; layer < shape_.predictionLayers; ++layer) {
    const std::string l = key + "dec_rnn.lstm.", n = std::to_string(layer);
    auto bias = weights_.values(l + "bias_ih_l" + n);
    const auto other = weights_.values(l + "bias_hh_l" + n);
    // PyTorch's two LSTM biases are summed into one vector per layer.
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] += other[i];
    layers.push_back({weights_.constant(b, l + "weight_ih_l" + n, {4 * p, p}),
                      weights_.constant(b, l + "weight_hh_l" + n, {4 * p, p}),
                      computed(b, {4 * p}, bias)});
  }
  ModelBuilder::LstmResult lstm = b.lstm(embedded, state.h, state.c, layers);
  // Output as [1, P, 1], one of the two layouts populatePreparedDecoderProjection accepts.
  b.output("decoder", b.reshape(lstm.y, {1, p, 1}));
  b.output("h_out", lstm.h);
  b.output("c_out", lstm.c);
  return b;
}

ModelBuilder ConformerGraph::joint() {
  const std::int64_t d = shape_.width, p = shape_.predictionWidth, j = shape_.jointWidth;
  const std::int64_t tokens = shape_.vocabulary + 1;  // and the blank
  ModelBuilder b;
  auto steps = ModelContract::declareJointInputs(b, d, p);
  // Both projections' biases go with the encoder's.
  auto bias = weights_.values("joint.enc.bias");
  // The two projections are added before the ReLU, so a single summed bias gives the same result.
  const auto predictionBias = weights_.values("joint.pred.bias");
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] += predictionBias[i];
  Value fromEncoder =
      b.linear(b.reshape(steps.encoderStep, {1, d}),
               weights_.constant(b, "joint.enc.weight", {j, d}), computed(b, {j}, bias));
  Value fromDecoder = b.linear(b.reshape(steps.decoderStep, {1, p}),
                               weights_.constant(b, "joint.pred.weight", {j, p}));
  Value activations = b.relu(b.add(fromEncoder, fromDecoder));
  const std::string out = "joint.joint_net." + std::to_string(shape_.jointOutputLayer);
  // Token logits cover vocabulary + 1 classes, the blank included.
  Value logits = b.linear(activations, weights_.constant(b, out + ".weight", {tokens, j}),
                          weights_.constant(b, out + ".bias", {tokens}));
  // The duration head reads the same keys at offsets tokens·j and tokens, the sizes of the token
  // head's weight and bias.
  Value durations =
      b.linear(activations, weights_.constant(b, out + ".weight", {kDurationBins, j}, tokens * j),
               weights_.constant(b, out + ".bias", {kDurationBins}, tokens));
  b.output("token_id", b.reshape(b.argmax(logits, 1, true), {1, 1, 1}));
  // token_prob is the largest softmax value, the probability of the token that argmax picks.
  b.output("token_prob", b.reshape(b.reduceMax(b.softmax(logits, -1), {1}, true), {1, 1, 1}));
  b.output("duration", b.reshape(b.argmax(durations, 1, true), {1, 1, 1}));
  // The raw logits, tokens first and then durations, along axis 1.
  b.output("logits", b.concat({logits, durations}, 1));
  return b;
}

}  // namespace korvane::conformer
