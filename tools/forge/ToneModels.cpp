// The graphs of a tone set's models (see ToneSet.hpp for what each computes).
#include "tools/forge/ToneSet.hpp"

#include "engine/Conformer/ModelContract.hpp"
#include "platform/base/Error.hpp"
#include "platform/coreml/file/SplitMix64.hpp"
#include "platform/coreml/testing/TestOps.hpp"

#include <cmath>
#include <numbers>
#include <optional>

namespace forge {
namespace {

using platform::MLMultiArrayDataType;
using platform::ModelBuilder;
using Value = ModelBuilder::Value;
using korvane::conformer::ModelContract;

constexpr std::int64_t kFrames = kModelFrames;
constexpr std::int64_t kHidden = kDecoderHiddenSize;
// The channels after the J tone-onset channels are sustain at J, then onsets 1, 2 and 3 frames
// ahead at J+1 … J+3. buildJoint's four extra units read the encoder at these same offsets.
constexpr std::int64_t kEncoderChannelsAfterTones = 4;  // S, O1, O2, O3
// Uniform weight ranges of the decoder's LSTM: the first layer's input weights are large so
// that every fed token moves the state visibly; the rest stay small.
constexpr double kInputWeightRange = 1.0;
constexpr double kOtherWeightRange = 0.1;

// ToneSet::toneFrequencyHz and synthesize use the same formula, so each front-end filter sits
// exactly on a synthesized tone: tone 0 is bin 16 and tone 63 is bin 268.
int toneBin(int tone) {
  return 16 + 4 * tone;
}

// `value` plus 0 times the sum of `products` matrix products ([64, 131072] by [131072, 64]):
// the same value, after work that runs in each prediction, or at load when `atLoad` (its
// inputs are then constants only).
Value withBusyWork(ModelBuilder& b, Value value, std::int64_t products, bool atLoad) {
  constexpr std::int64_t kRows = 64, kDepth = 131072;
  Value left = b.uniform(MLMultiArrayDataType::float32, {kRows, kDepth}, 0x5EED1, -1, 1);
  const Value right = b.uniform(MLMultiArrayDataType::float32, {kDepth, kRows}, 0x5EED2, -1, 1);
  const Value zero = b.scalar(0);
  // Per prediction, left takes a zero-weighted term from value, so the products depend on a model
  // input and cannot be computed once at load. With atLoad, every operand is a constant.
  if (!atLoad) left = b.add(left, b.mul(b.reshape(b.reduceSum(value, {}), {1, 1}), zero));
  std::optional<Value> sum;
  for (std::int64_t i = 0; i < products; ++i) {
    const Value product = b.matmul(left, right);
    sum = sum ? b.add(*sum, product) : product;
  }
  // A count of 0 or less runs no products and returns value unchanged.
  if (!sum) return value;
  // The total is reduced to one scalar and multiplied by zero, so the declared output keeps its
  // values.
  return b.add(value, b.mul(b.reshape(b.reduceSum(*sum, {}), {1, 1, 1}), zero));
}

// Names the outputs of one model, applying the set's fault where it concerns them.
class Outputs {
 public:
  // The Fault is held by reference, so it must outlive this object; each build method keeps it in
  // a local or in options_.
  Outputs(ModelBuilder& builder, ModelRole role, const Fault& fault)
      : builder_(builder), role_(role), fault_(fault) {}

  // Each fault acts only on its model role and, except for failOnCall, only on the output of the
  // given name; a missingOutput fault leaves that output undeclared.
  void operator()(const std::string& name, Value value) {
    if (fault_.kind == Fault::Kind::missingOutput && fault_.model == role_ && fault_.output == name)
      return;
    if (fault_.kind == Fault::Kind::jointOutputTwoElements && role_ == ModelRole::joint &&
        fault_.output == name) {
      // Concatenating the value with itself doubles its last axis, so a joint output of [1, 1, 1]
      // becomes [1, 1, 2].
      value = builder_.concat({value, value}, -1);
    }
    const bool slow =
        fault_.kind == Fault::Kind::slowPrediction || fault_.kind == Fault::Kind::slowLoad;
    if (slow && fault_.model == role_ && fault_.output == name) {
      // fault.value is the number of matrix products to add; slowLoad builds them from constants
      // only.
      value = withBusyWork(builder_, value, fault_.value, fault_.kind == Fault::Kind::slowLoad);
    }
    // armed_ applies failOnCall to the first output this model declares, whatever its name,
    // passing fault.value to the op.
    if (fault_.kind == Fault::Kind::failOnCall && fault_.model == role_ && !armed_) {
      // Only the test builds run such a set: the op is theirs.
      platform::registerTestOps();
      value = builder_.failOnCall(value, fault_.value);
      armed_ = true;
    }
    builder_.output(name, value);
  }

 private:
  ModelBuilder& builder_;
  ModelRole role_;
  const Fault& fault_;
  bool armed_ = false;
};

// The fault as the models of this layout see it: a fused preprocessor is also the encoder.
Fault effectiveFault(Fault fault, const Layout& layout) {
  // In a fused layout build never makes an encoder model, so without this step a fault aimed at
  // the encoder would reach no model.
  if (layout.fusedEncoder && fault.model == ModelRole::encoder)
    fault.model = ModelRole::preprocessor;
  return fault;
}

struct Features {
  Value mel;
  Value melLength;
};

// audio [1, 240000], length [1] -> tone magnitudes [1, J, 188], feature length [1].
Features addFrontEnd(ModelBuilder& b, Value audio, Value audioLength, int tones) {
  // Each tone gets a cosine filter in row 2t and a sine filter in row 2t+1, each one frame long.
  // The bin is a whole number of cycles per frame, so the 2/N scale makes a tone of amplitude A at
  // its bin give a magnitude of A.
  const std::int64_t filters = 2 * static_cast<std::int64_t>(tones);
  std::vector<float> weights(static_cast<std::size_t>(filters * kSamplesPerFrame));
  for (int tone = 0; tone < tones; ++tone) {
    const double step =
        2 * std::numbers::pi * toneBin(tone) / static_cast<double>(kSamplesPerFrame);
    for (std::int64_t n = 0; n < kSamplesPerFrame; ++n) {
      const double scale = 2.0 / static_cast<double>(kSamplesPerFrame);
      weights[static_cast<std::size_t>((2 * tone) * kSamplesPerFrame + n)] =
          static_cast<float>(std::cos(step * static_cast<double>(n)) * scale);
      weights[static_cast<std::size_t>((2 * tone + 1) * kSamplesPerFrame + n)] =
          static_cast<float>(std::sin(step * static_cast<double>(n)) * scale);
    }
  }
  Value kernel = b.constant({filters, 1, kSamplesPerFrame}, weights);
  ModelBuilder::Conv1dOptions conv;
  // The stride equals the kernel length, so frames do not overlap and each output column is one
  // frame's DFT term.
  conv.stride = kSamplesPerFrame;
  // The padding completes the last frame: with 240,000 samples and 1,280 per frame, 188 frames
  // need 240,640 samples, so 640 zeros are added.
  conv.padRight = kFrames * kSamplesPerFrame - kModelSamples;
  Value parts = b.conv1d(b.reshape(audio, {1, 1, kModelSamples}), kernel, std::nullopt, conv);
  // Summing the squared cosine and sine terms over the size-2 axis, then taking the root, gives
  // each tone's magnitude per frame whatever its phase.
  Value energy = b.reduceSum(b.reshape(b.square(parts), {1, tones, 2, kFrames}), {2}, false);
  return {b.sqrt(energy), ModelContract::featureLength(b, audioLength)};
}

struct Encoded {
  Value encoder;
  Value length;
};

// Tone magnitudes [1, J, 188] -> "encoder" [1, H, 188] (or [1, 188, H]) and its length.
Encoded addEncoderStage(ModelBuilder& b, Value mel, Value melLength, int tones,
                        const ToneSetOptions& options, const Fault& fault) {
  const std::int64_t j = tones;
  const std::int64_t width = options.layout.encoderHiddenSize;
  // Presence is 1 for a magnitude of at least 0.25 and 0 up to 0.125, rising linearly between; a
  // tone of amplitude 0.5 gives 8 × 0.5 − 1 = 3, which clamps to 1.
  Value presence = b.clamp(b.sub(b.mul(mel, b.scalar(8)), b.scalar(1)), 0, 1);
  // One zero is padded before the time axis and the result cut back to kFrames, so previous[t] is
  // presence[t−1] and frame 0 compares against 0.
  Value previous = b.slice(b.pad(presence, {0, 0, 0, 0, 1, 0}), {0, 0, 0}, {1, j, kFrames});
  // An onset is a frame where a tone's presence rises, so a tone already present at frame 0 counts
  // as an onset there.
  Value onsets = b.relu(b.sub(presence, previous));
  Value onset = b.clamp(b.reduceSum(onsets, {1}, true), 0, 1);
  // Sustain marks frames where some tone is present but no tone starts.
  Value sustain = b.relu(b.sub(b.clamp(b.reduceSum(presence, {1}, true), 0, 1), onset));
  // With three zeros after the end, the slice at k gives O_k[t] = onset[t + k], which tells each
  // frame whether another onset comes within 1, 2 or 3 frames.
  Value ahead = b.pad(onset, {0, 0, 0, 0, 0, 3});
  std::vector<Value> channels = {onsets, sustain};
  for (std::int64_t k = 1; k <= 3; ++k)
    channels.push_back(b.slice(ahead, {0, 0, k}, {1, 1, kFrames + k}));
  // The channels are the J onsets, sustain and the three look-ahead flags, zero-padded up to the
  // layout's width; the pad count width − J − 4 must not be negative.
  Value encoder =
      b.pad(b.concat(channels, 1), {0, 0, 0, width - j - kEncoderChannelsAfterTones, 0, 0});
  if (options.encoderTimeMajor) encoder = b.transpose(encoder, {0, 2, 1});
  if (fault.kind == Fault::Kind::encoderOutputFloat16)
    encoder = b.cast(encoder, MLMultiArrayDataType::float16);
  // The encoderLength fault reports fault.value as the length whatever the input's length.
  Value length = fault.kind == Fault::Kind::encoderLength
                     ? b.fill(MLMultiArrayDataType::int32, {1}, static_cast<double>(fault.value))
                     : ModelContract::encoderLength(b, melLength);
  return {encoder, length};
}

struct LstmSeeds {
  std::uint64_t inputWeights, recurrentWeights, bias;
};

// Each layer takes three consecutive seeds, so no two layers share one: seed 1 gives 1, 2, 3 for
// layer 0 and 4, 5, 6 for layer 1. buildDecoder and decoderStateAfter both take their seeds from
// here.
LstmSeeds seedsOf(std::uint64_t seed, std::int64_t layer) {
  const auto base = seed + 3 * static_cast<std::uint64_t>(layer);
  return {base, base + 1, base + 2};
}

double inputRange(std::int64_t layer) {
  return layer == 0 ? kInputWeightRange : kOtherWeightRange;
}

// Draws count values uniformly in [−range, range] from one SplitMix64 stream; decoderStateAfter
// uses these as its own copy of the LSTM weights.
std::vector<float> draws(std::uint64_t seed, std::size_t count, double range) {
  platform::SplitMix64 random(seed);
  std::vector<float> values(count);
  for (auto& value : values) value = static_cast<float>(random.nextUniform(-range, range));
  return values;
}

float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

// Each variant of a single piece becomes one joint hidden unit, and each variant of a pair becomes
// two. A unit sums its tone's onset channel with weight 1, its weights on the decoder's one-hot of
// the last fed token, and its bias, then applies relu. A single's weight of −1 on its own token
// stops it firing again right after it was emitted.
std::vector<ToneSet::Unit> ToneSet::units() const {
  std::vector<Unit> units;
  for (const auto& piece : pieces_) {
    for (const auto& variant : piece.variants) {
      const double score = piece.piece.score;
      if (piece.piece.kind == PieceKind::single) {
        units.push_back({variant.tone, {{variant.ids[0], -1}}, 0, variant.ids[0], score, false});
        continue;
      }
      // A pair's first token always asks for duration 0 (zeroDuration true), so its second token
      // can follow on the same frame.
      const std::int32_t first = variant.ids[0];
      const std::int32_t second = variant.ids[1];
      // The first token fires at the onset unless either token was just emitted; the second
      // fires at the onset only right after the first.
      units.push_back({variant.tone, {{first, -1}, {second, -1}}, 0, first, score, true});
      // The second unit needs both the onset and the first token: 1 + 1 − 1 = 1 right after the
      // first token, and 1 + 0 − 1 = 0 otherwise. It asks for duration 0 only in a zeroPair.
      units.push_back(
          {variant.tone, {{first, 1}}, -1, second, score, piece.piece.kind == PieceKind::zeroPair});
    }
  }
  return units;
}

platform::ModelBuilder ToneSet::buildPreprocessor() const {
  const Fault fault = effectiveFault(options_.fault, options_.layout);
  ModelBuilder b;
  auto audio = ModelContract::declareAudioInputs(b);
  Features features = addFrontEnd(b, audio.audio, audio.length, toneCount());
  Outputs outputs(b, ModelRole::preprocessor, fault);
  // A fused layout runs the encoder stage in this model and outputs encoder and encoder_length in
  // place of mel and mel_length.
  if (options_.layout.fusedEncoder) {
    Encoded encoded =
        addEncoderStage(b, features.mel, features.melLength, toneCount(), options_, fault);
    outputs("encoder", encoded.encoder);
    outputs("encoder_length", encoded.length);
  } else {
    outputs("mel", features.mel);
    outputs("mel_length", features.melLength);
  }
  return b;
}

platform::ModelBuilder ToneSet::buildEncoder() const {
  const Fault& fault = options_.fault;
  ModelBuilder b;
  // The input named mel is the front end's tone magnitudes, one row per tone.
  Value mel = b.input("mel", MLMultiArrayDataType::float32, {1, toneCount(), kFrames});
  Value melLength = b.input("mel_length", MLMultiArrayDataType::int32, {1});
  // The extra input feeds nothing in the graph; the constructor rejects this fault for a fused
  // layout.
  if (fault.kind == Fault::Kind::unprovidedEncoderInput)
    b.input(fault.output, MLMultiArrayDataType::int32, {1});
  Encoded encoded = addEncoderStage(b, mel, melLength, toneCount(), options_, fault);
  Outputs outputs(b, ModelRole::encoder, fault);
  outputs("encoder", encoded.encoder);
  outputs("encoder_length", encoded.length);
  return b;
}

platform::ModelBuilder ToneSet::buildDecoder() const {
  const Fault& fault = options_.fault;
  const std::int64_t layers = options_.layout.decoderLayers;
  // K is the number of decoder channels: token 0, the blank and every piece id, sorted.
  const auto codes = static_cast<std::int64_t>(channels_.size());
  const std::int64_t vocabulary = options_.layout.blankId + 1;
  ModelBuilder b;
  auto state = ModelContract::declareDecoderInputs(b, layers, kHidden);

  std::vector<std::pair<std::int64_t, double>> oneHot;
  // Row channels_[k] of the [vocabulary, K] table has a 1 in column k, so gathering a token id
  // yields its one-hot code, and an id outside the channels yields all zeros. For example, with
  // channels {0, 1, 2, 1024}, token 2 sets flat index 2·4 + 2 = 10.
  for (std::int64_t k = 0; k < codes; ++k)
    oneHot.emplace_back(channels_[static_cast<std::size_t>(k)] * codes + k, 1.0);
  Value table = b.sparse(MLMultiArrayDataType::float32, {vocabulary, codes}, 0, std::move(oneHot));
  Value code = b.gather(table, state.targets, 0);  // [1, 1, K]

  std::vector<ModelBuilder::LstmLayer> lstmLayers;
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const LstmSeeds seeds = seedsOf(options_.seed, layer);
    // Layer 0 reads the K-wide code; later layers read the previous layer's kHidden-wide output.
    const std::int64_t inputs = layer == 0 ? codes : kHidden;
    const double range = inputRange(layer);
    lstmLayers.push_back({
        b.uniform(MLMultiArrayDataType::float32, {4 * kHidden, inputs}, seeds.inputWeights, -range,
                  range),
        b.uniform(MLMultiArrayDataType::float32, {4 * kHidden, kHidden}, seeds.recurrentWeights,
                  -kOtherWeightRange, kOtherWeightRange),
        b.uniform(MLMultiArrayDataType::float32, {4 * kHidden}, seeds.bias, -kOtherWeightRange,
                  kOtherWeightRange),
    });
  }
  ModelBuilder::LstmResult lstm = b.lstm(code, state.h, state.c, lstmLayers);
  // The decoder output begins with the one-hot code itself, followed by the first kHidden − K LSTM
  // outputs. The joint's weights read only those first K entries, so K must not exceed kHidden.
  Value vector =
      b.concat({code, b.slice(lstm.y, {0, 0, 0}, {1, 1, kHidden - codes})}, 2);  // [1, 1, 640]
  // Time-major keeps [1, 1, 640]; otherwise the same values are shaped [1, 640, 1].
  Value decoder = options_.decoderTimeMajor ? vector : b.reshape(vector, {1, kHidden, 1});
  // This fault repeats the column, giving [1, 640, 2].
  if (fault.kind == Fault::Kind::decoderOutputShape) {
    Value column = b.reshape(vector, {1, kHidden, 1});
    decoder = b.concat({column, column}, 2);
  }
  Outputs outputs(b, ModelRole::decoder, fault);
  outputs("decoder", decoder);
  outputs("h_out", lstm.h);
  outputs("c_out", lstm.c);
  return b;
}

platform::ModelBuilder ToneSet::buildJoint() const {
  const Fault& fault = options_.fault;
  const std::int64_t width = options_.layout.encoderHiddenSize;
  const std::int64_t blank = options_.layout.blankId;
  // The hidden layer has one unit per entry of units() plus four that copy sustain and the three
  // look-ahead onsets, so G = tokens + 4. Each sparse entry's flat index is row × columns +
  // column.
  const std::vector<Unit> tokenUnits = units();
  const auto tokenCount = static_cast<std::int64_t>(tokenUnits.size());
  const std::int64_t sustainUnit = tokenCount;  // then O1, O2, O3
  const std::int64_t hidden = tokenCount + kEncoderChannelsAfterTones;
  const std::int64_t sustainChannel = toneCount();

  std::vector<std::pair<std::int64_t, double>> encoderWeights, decoderWeights, hiddenBias,
      tokenWeights;
  std::vector<std::pair<std::int64_t, double>> durationWeights;
  for (std::int64_t u = 0; u < tokenCount; ++u) {
    const Unit& unit = tokenUnits[static_cast<std::size_t>(u)];
    encoderWeights.emplace_back(u * width + unit.tone, 1.0);
    for (const auto& [token, weight] : unit.decoderWeights) {
      decoderWeights.emplace_back(u * kHidden + decoderChannel(token), weight);
    }
    if (unit.bias != 0) hiddenBias.emplace_back(u, unit.bias);
    // An active unit (value 1) adds its score to its token's logit and cancels the blank's bias of
    // kBlankLogit. With no unit active, only the blank has a nonzero logit and wins. With one unit
    // active, the token's logit is the score and the other blankId logits are 0, which gives
    // ToneSet::probability.
    tokenWeights.emplace_back(static_cast<std::int64_t>(unit.token) * hidden + u, unit.score);
    tokenWeights.emplace_back(blank * hidden + u, -kBlankLogit);
    // Bin 0 gets weight 16 for a pair's first token and for a zeroPair's second token.
    if (unit.zeroDuration) durationWeights.emplace_back(u, 16.0);
  }
  for (std::int64_t k = 0; k < kEncoderChannelsAfterTones; ++k) {
    encoderWeights.emplace_back((sustainUnit + k) * width + sustainChannel + k, 1.0);
  }
  // Bin 0 for sustain, bins 1 ... 3 for an onset that many frames ahead, bin 4 otherwise.
  durationWeights.emplace_back(sustainUnit, 16.0);
  // The weights fall 16, 8, 4, 2, so the nearest look-ahead onset wins when several are set, and
  // any of them beats bin 4's bias of 1. If the next onset is 2 frames on, the answer is bin 2; if
  // none is within 3 frames, it is bin 4.
  durationWeights.emplace_back(1 * hidden + sustainUnit + 1, 8.0);
  durationWeights.emplace_back(2 * hidden + sustainUnit + 2, 4.0);
  durationWeights.emplace_back(3 * hidden + sustainUnit + 3, 2.0);
  const bool outOfRange = fault.kind == Fault::Kind::durationBinOutOfRange;
  // durationBinOutOfRange adds a sixth bin whose bias of 100 outweighs every other bin, so the
  // duration output reads 5.
  const std::int64_t bins = outOfRange ? kDurationBins + 1 : kDurationBins;
  std::vector<std::pair<std::int64_t, double>> durationBias = {{4, 1.0}};
  if (outOfRange) durationBias.emplace_back(5, 100.0);

  ModelBuilder b;
  auto steps = ModelContract::declareJointInputs(b, width, kHidden);
  const auto f32 = MLMultiArrayDataType::float32;
  Value fromEncoder = b.linear(b.reshape(steps.encoderStep, {1, width}),
                               b.sparse(f32, {hidden, width}, 0, encoderWeights),
                               b.sparse(f32, {hidden}, 0, hiddenBias));
  Value fromDecoder = b.linear(b.reshape(steps.decoderStep, {1, kHidden}),
                               b.sparse(f32, {hidden, kHidden}, 0, decoderWeights));
  // A unit stays at 0 unless its onset, decoder and bias terms sum above 0.
  Value units = b.relu(b.add(fromEncoder, fromDecoder));  // [1, G]
  Value logits = b.linear(units, b.sparse(f32, {blank + 1, hidden}, 0, tokenWeights),
                          b.sparse(f32, {blank + 1}, 0, {{blank, kBlankLogit}}));
  Value durations = b.linear(units, b.sparse(f32, {bins, hidden}, 0, durationWeights),
                             b.sparse(f32, {bins}, 0, durationBias));
  Outputs outputs(b, ModelRole::joint, fault);
  // Each output is reshaped to [1, 1, 1]; token_prob is the largest softmax value, the chosen
  // token's probability.
  outputs("token_id", b.reshape(b.argmax(logits, 1, true), {1, 1, 1}));
  outputs("token_prob", b.reshape(b.reduceMax(b.softmax(logits, -1), {1}, true), {1, 1, 1}));
  outputs("duration", b.reshape(b.argmax(durations, 1, true), {1, 1, 1}));
  return b;
}

// Replays the decoder's LSTM from a zero state over fedTokens, on the CPU and in double, using the
// seeds and ranges buildDecoder passes to b.uniform. Gates are taken in the order input, forget,
// cell, output. h and c are returned layer after layer, each kHidden long, and an empty fedTokens
// returns all zeros.
DecoderStateValues ToneSet::decoderStateAfter(const std::vector<std::int32_t>& fedTokens) const {
  const std::int64_t layers = options_.layout.decoderLayers;
  const auto codes = static_cast<std::int64_t>(channels_.size());
  const auto h4 = static_cast<std::size_t>(4 * kHidden);
  struct Weights {
    std::vector<float> input, recurrent, bias;
    std::int64_t inputs;
  };
  std::vector<Weights> weights;
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const LstmSeeds seeds = seedsOf(options_.seed, layer);
    const std::int64_t inputs = layer == 0 ? codes : kHidden;
    weights.push_back(
        {draws(seeds.inputWeights, h4 * static_cast<std::size_t>(inputs), inputRange(layer)),
         draws(seeds.recurrentWeights, h4 * kHidden, kOtherWeightRange),
         draws(seeds.bias, h4, kOtherWeightRange), inputs});
  }
  DecoderStateValues state{std::vector<float>(static_cast<std::size_t>(layers * kHidden), 0.0f),
                           std::vector<float>(static_cast<std::size_t>(layers * kHidden), 0.0f)};
  for (std::int32_t token : fedTokens) {
    std::vector<float> x(static_cast<std::size_t>(codes), 0.0f);
    // A token outside the channels gives an all-zero input, as the gather table does.
    if (int channel = decoderChannel(token); channel >= 0)
      x[static_cast<std::size_t>(channel)] = 1.0f;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
      const Weights& w = weights[static_cast<std::size_t>(layer)];
      float* h = state.h.data() + layer * kHidden;
      float* c = state.c.data() + layer * kHidden;
      std::vector<float> gates(h4);
      for (std::size_t r = 0; r < h4; ++r) {
        double sum = w.bias[r];
        for (std::int64_t k = 0; k < w.inputs; ++k) sum += double(w.input[r * w.inputs + k]) * x[k];
        for (std::int64_t k = 0; k < kHidden; ++k)
          sum += double(w.recurrent[r * kHidden + k]) * h[k];
        gates[r] = static_cast<float>(sum);
      }
      for (std::int64_t k = 0; k < kHidden; ++k) {
        const float i = sigmoid(gates[k]);
        const float f = sigmoid(gates[kHidden + k]);
        const float g = std::tanh(gates[2 * kHidden + k]);
        const float o = sigmoid(gates[3 * kHidden + k]);
        c[k] = f * c[k] + i * g;
        h[k] = o * std::tanh(c[k]);
      }
      // Each layer's new h becomes the next layer's input.
      x.assign(h, h + kHidden);
    }
  }
  return state;
}

}  // namespace forge
