/*
 * Describes a synthetic NeMo checkpoint for a Conformer transducer shape and hands it to
 * NemoWriter. describe settles the tokenizer pieces, names the tokenizer artifacts from a seeded
 * generator, renders the YAML config from a template and lists the module versions. It then gives
 * each tensor from checkpointTensors a Recipe, which producer turns into a StorageProducer. A
 * producer computes the bytes for any byte range on request, and a fixed seed fixes every value.
 * Most tensors draw uniform values in a range set by their role; the preprocessor's window and
 * filter bank hold exact computed constants.
 */
#include "tools/forge/SyntheticCheckpoint.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>

namespace forge {
namespace {

namespace conformer = korvane::conformer;

platform::Error checkpointError(const std::string& message) {
  return platform::Error("Forge", 11, message);
}

// ---- Values ----

// torch.hann_window(400, periodic=False): zero at both ends, and made from its first half
// so that it is symmetric to the last bit.
double hann(std::int64_t n) {
  // Taking min(n, last - n) computes the right half as a mirror of the left, so w[n] equals w[last
  // - n] exactly. With 400 points, last is 399, and n 0 and n 399 both give 0.
  const std::int64_t last = conformer::kWindowLength - 1;
  const auto half = static_cast<double>(std::min(n, last - n));
  return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * half / static_cast<double>(last));
}

// librosa's Slaney mel scale: linear to 1 kHz, logarithmic above.
double hzToMel(double hz) {
  constexpr double kLinear = 200.0 / 3.0, kKnee = 1000.0;
  // Both conversions share the knee at 1 kHz, which is mel 15 (1000 divided by 200/3). Above the
  // knee each mel step is logStep in natural-log frequency, so hzToMel and melToHz invert each
  // other on both sides.
  const double logStep = std::log(6.4) / 27.0;
  return hz < kKnee ? hz / kLinear : kKnee / kLinear + std::log(hz / kKnee) / logStep;
}
double melToHz(double mel) {
  constexpr double kLinear = 200.0 / 3.0, kKnee = 1000.0;
  const double logStep = std::log(6.4) / 27.0;
  return mel < kKnee / kLinear ? mel * kLinear
                               : kKnee * std::exp(logStep * (mel - kKnee / kLinear));
}

// The filter bank NeMo keeps as `featurizer.fb` [1, F, 257]: triangles on the Slaney scale
// from 0 to 8 kHz, each scaled by 2 / its width in Hz (Slaney's norm).
std::vector<double> melFilterBank(std::int64_t mels) {
  const double nyquist = conformer::kSampleRate / 2.0;
  const double top = hzToMel(nyquist);
  // The mels + 2 edges are equally spaced in mel from 0 to the Nyquist frequency's mel, then
  // converted to Hz. Filter m spans edges m to m + 2 and peaks at edge m + 1.
  std::vector<double> edges(static_cast<std::size_t>(mels + 2));
  for (std::size_t i = 0; i < edges.size(); ++i)
    edges[i] = melToHz(top * static_cast<double>(i) / static_cast<double>(mels + 1));
  std::vector<double> bank(static_cast<std::size_t>(mels * conformer::kBins));
  for (std::int64_t m = 0; m < mels; ++m) {
    const double low = edges[m], centre = edges[m + 1], high = edges[m + 2];
    for (std::int64_t k = 0; k < conformer::kBins; ++k) {
      // The bins are spaced evenly from 0 to Nyquist inclusive. With 257 bins at 16 kHz, bin 1 is
      // 31.25 Hz and bin 256 is 8000 Hz.
      const double hz =
          nyquist * static_cast<double>(k) / static_cast<double>(conformer::kBins - 1);
      const double rising = (hz - low) / (centre - low), falling = (high - hz) / (high - centre);
      // The smaller of the rising and falling slopes, floored at 0, is the triangle, which is zero
      // outside [low, high]. A peak of 2 / (high - low) gives each triangle unit area in Hz.
      bank[m * conformer::kBins + k] =
          std::max(0.0, std::min(rising, falling)) * 2.0 / (high - low);
    }
  }
  return bank;
}

enum class Fill { uniform, window, melBank, counter };

// Everything a producer needs to regenerate one tensor without the spec: fill kind, element type,
// its own seed, the uniform range and an optional zeroed element range. mels is used only by the
// filter bank.
struct Recipe {
  Fill fill = Fill::uniform;
  ElementType type = ElementType::float32;
  std::uint64_t seed = 0;
  double low = 0, high = 0;
  // Elements [zeroFrom, zeroTo) are 0: the embedding's blank row.
  std::int64_t zeroFrom = 0, zeroTo = 0;
  std::int64_t mels = 0;
};

// Every float type first rounds the value to float. int64 truncates the double toward zero.
void store(ElementType type, double value, std::byte* at) {
  const auto f = static_cast<float>(value);
  switch (type) {
    case ElementType::float32:
      std::memcpy(at, &f, 4);
      return;
    case ElementType::float16: {
      const std::uint16_t half = platform::floatToHalf(f);
      std::memcpy(at, &half, 2);
      return;
    }
    case ElementType::bfloat16: {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, 4);
      bits += 0x7FFFu + ((bits >> 16) & 1u);  // round to nearest even; no NaNs here
      const auto high = static_cast<std::uint16_t>(bits >> 16);
      std::memcpy(at, &high, 2);
      return;
    }
    case ElementType::int64: {
      const auto i = static_cast<std::int64_t>(value);
      std::memcpy(at, &i, 8);
      return;
    }
  }
}

// Captures the recipe by value, so the producer stays valid after describe returns.
StorageProducer producer(Recipe recipe) {
  // The filter bank is small (F × 257): made once, shared by the producer's copies.
  std::shared_ptr<const std::vector<double>> bank;
  if (recipe.fill == Fill::melBank)
    bank = std::make_shared<const std::vector<double>>(melFilterBank(recipe.mels));
  return [recipe, bank](std::uint64_t byteOffset, std::span<std::byte> bytes) {
    const auto size = static_cast<std::uint64_t>(elementBytes(recipe.type));
    // Element indices come from the byte offset. A trailing partial element in bytes is left
    // untouched, because count rounds down.
    const auto first = static_cast<std::int64_t>(byteOffset / size);
    const auto count = static_cast<std::int64_t>(bytes.size() / size);
    // skipped positions the generator at element first, so any chunking of the tensor produces the
    // same values as one pass from element 0.
    auto random = platform::SplitMix64::skipped(recipe.seed, static_cast<std::uint64_t>(first));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t e = first + i;
      double value = 0;
      switch (recipe.fill) {
        case Fill::uniform:
          value = random.nextUniform(recipe.low, recipe.high);
          // The draw still happens for zeroed elements, so the zeroed row does not shift the
          // values of later elements.
          if (e >= recipe.zeroFrom && e < recipe.zeroTo) value = 0;
          break;
        case Fill::window:
          value = hann(e);
          break;
        case Fill::melBank:
          value = (*bank)[static_cast<std::size_t>(e)];
          break;
        case Fill::counter:
          // Every element gets the same value, seed mod 100000, so each int64 scalar holds a fixed
          // number below 100000.
          value = static_cast<double>(recipe.seed % 100000);
          break;
      }
      store(recipe.type, value, bytes.data() + i * static_cast<std::int64_t>(size));
    }
  };
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The range a tensor's values are drawn from, as its role asks: PyTorch's ±1/√fan-in for
// weights and biases (a bias takes its weight's fan-in), norms near 1, variances positive.
Recipe recipeFor(const conformer::TensorSpec& spec, const conformer::SetShape& shape,
                 const std::map<std::string, std::vector<std::int64_t>>& shapes) {
  Recipe r;
  const std::string& key = spec.key;
  // module is the key minus its last component, and leaf is that module's last component:
  // "encoder.layers.0.norm_conv.weight" gives the leaf "norm_conv". A key with no dot is its own
  // module.
  const std::string module = key.substr(0, key.rfind('.'));
  const std::string leaf = module.substr(module.rfind('.') + 1);
  const bool norm = leaf.rfind("norm", 0) == 0 || leaf == "batch_norm";
  // Order matters: exact preprocessor keys and int64 scalars are tested first, and the running
  // statistics before the generic norm branch. Otherwise a batch_norm.running_var would get the
  // norm range of -0.1..0.1 and could go negative.
  if (key == "preprocessor.featurizer.window") {
    r.fill = Fill::window;
  } else if (key == "preprocessor.featurizer.fb") {
    r.fill = Fill::melBank;
    r.mels = shape.melBins;
  } else if (spec.kind == conformer::TensorKind::int64Scalar) {
    r.fill = Fill::counter;
  } else if (endsWith(key, ".running_var")) {
    r.low = 0.5, r.high = 1.5;
  } else if (endsWith(key, ".running_mean")) {
    r.low = -0.1, r.high = 0.1;
  } else if (norm) {
    r.low = endsWith(key, ".weight") ? 0.9 : -0.1;
    r.high = endsWith(key, ".weight") ? 1.1 : 0.1;
  } else if (key == "decoder.prediction.embed.weight") {
    r.low = -1, r.high = 1;
    // Zeroes the blank token's row of the row-major embedding. With blankId 3 and a width of 32,
    // elements 96 through 127 are zero.
    r.zeroFrom = shape.blankId() * shape.predictionWidth;
    r.zeroTo = r.zeroFrom + shape.predictionWidth;
  } else {
    // A bias borrows its weight's fan-in: the last "bias" in the key becomes "weight". pos_bias_u
    // and pos_bias_v keep their own shape, and so does any bias with no matching weight key.
    std::string weight = key;
    const auto bias = weight.rfind("bias");
    if (bias != std::string::npos && !endsWith(key, "pos_bias_u") && !endsWith(key, "pos_bias_v"))
      weight.replace(bias, 4, "weight");
    const auto found = shapes.find(weight);
    const std::vector<std::int64_t>& dims = found != shapes.end() ? found->second : spec.shape;
    std::int64_t fanIn = 1;
    // Fan-in is the product of every dimension but the first. A [256, 64, 9] weight gives 576, so
    // the range is ±1/24; a one-dimensional tensor without a matching weight gets ±1.
    for (std::size_t i = 1; i < dims.size(); ++i) fanIn *= dims[i];
    r.high = 1.0 / std::sqrt(static_cast<double>(fanIn));
    r.low = -r.high;
  }
  return r;
}

// The modules of NeMo's EncDecRNNTBPEModel in registration order, as `_metadata` lists them.
std::vector<NemoModuleVersion> modules(const conformer::SetShape& shape) {
  std::vector<NemoModuleVersion> m;
  auto add = [&](const std::string& name, std::int64_t version = 1) {
    m.push_back({name, version});
  };
  for (const char* name :
       {"", "preprocessor", "preprocessor.featurizer", "encoder", "encoder.pre_encode",
        "encoder.pre_encode.out", "encoder.pre_encode.conv"})
    add(name);
  // Eight pre_encode.conv indices are listed whatever the shape's channel count.
  for (int i = 0; i < 8; ++i) add("encoder.pre_encode.conv." + std::to_string(i));
  add("encoder.pos_enc");
  add("encoder.pos_enc.dropout");
  add("encoder.layers");
  for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
    const std::string n = "encoder.layers." + std::to_string(layer);
    auto feedForward = [&](const std::string& name) {
      add(n + ".norm_" + name);
      for (const char* part : {"", ".linear1", ".activation", ".dropout", ".linear2"})
        add(n + "." + name + part);
    };
    add(n);
    feedForward("feed_forward1");
    add(n + ".norm_conv");
    for (const char* part : {"", ".pointwise_conv1", ".depthwise_conv"}) add(n + ".conv" + part);
    add(n + ".conv.batch_norm", 2);  // BatchNorm's state-dict version
    for (const char* part : {".activation", ".pointwise_conv2"}) add(n + ".conv" + part);
    add(n + ".norm_self_att");
    for (const char* part :
         {"", ".linear_q", ".linear_k", ".linear_v", ".linear_out", ".dropout", ".linear_pos"})
      add(n + ".self_attn" + part);
    feedForward("feed_forward2");
    add(n + ".dropout");
    add(n + ".norm_out");
  }
  for (const char* name :
       {"decoder", "decoder.prediction", "decoder.prediction.embed", "decoder.prediction.dec_rnn",
        "decoder.prediction.dec_rnn.lstm", "decoder.prediction.dec_rnn.dropout", "joint",
        "joint.pred", "joint.enc", "joint.joint_net"})
    add(name);
  // ReLU, then dropout if the joint has it, then the output layer.
  for (std::int64_t i = 0; i <= shape.jointOutputLayer; ++i)
    add("joint.joint_net." + std::to_string(i));
  return m;
}

// ---- The config ----

// A YAML scalar that reads back as this string: plain when that is unambiguous, else in
// single quotes (a quote doubled), as OmegaConf's dumper quotes booleans and numbers. It
// quotes somewhat more than PyYAML would: never a string that must be quoted.
std::string yamlString(const std::string& s) {
  static const char* kWords[] = {"y",     "Y",     "yes",  "Yes",  "YES",  "n",    "N",
                                 "no",    "No",    "NO",   "true", "True", "TRUE", "false",
                                 "False", "FALSE", "on",   "On",   "ON",   "off",  "Off",
                                 "OFF",   "null",  "Null", "NULL", "~"};
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A plain scalar may not start with an indicator or a space, end with a space or a colon, or
  // contain ": " or " #", which YAML would read as a mapping or a comment.
  bool plain = !s.empty() &&
               std::string("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) == std::string::npos &&
               s.back() != ' ' && s.back() != ':' && s.find(": ") == std::string::npos &&
               s.find(" #") == std::string::npos;
  // Exact YAML 1.1 boolean and null words are quoted so they read back as strings.
  for (const char* word : kWords) plain = plain && s != word;
  // Any byte below 0x20, tab included, or 0x7F forces quoting. Bytes of 0x80 and up, such as the
  // UTF-8 of "▁", stay plain.
  for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7F;
  // Whatever could read as a number: "12", "1_000", "+1", ".5", "-.inf", ".nan", "1:30".
  if (!s.empty() && digit(s[0])) plain = false;
  if (s.size() > 1 && std::string("+-.").find(s[0]) != std::string::npos &&
      (digit(s[1]) || std::string(".iInN").find(s[1]) != std::string::npos))
    plain = false;
  if (plain) return s;
  std::string quoted = "'";
  // A quote inside is doubled, the only escape in single-quoted style: "'x" is written as '''x'.
  for (char c : s) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The config as NeMo writes it (OmegaConf's YAML), `${name}` marking the shape's values.
constexpr const char* kConfig = R"(sample_rate: 16000
model_defaults:
  enc_hidden: ${width}
  pred_hidden: ${prediction}
  joint_hidden: ${joint}
  tdt_durations:
${durations:  }
  num_tdt_durations: 5
tokenizer:
  dir: .
  type: bpe
  model_path: nemo:${tokenizerModel}
  vocab_path: nemo:${tokenizerVocabulary}
  spe_tokenizer_vocab: nemo:${tokenizerListing}
preprocessor:
  _target_: nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor
  sample_rate: 16000
  normalize: per_feature
  window_size: 0.025
  window_stride: 0.01
  window: hann
  features: ${mels}
  n_fft: 512
  log: true
  frame_splicing: 1
  dither: 1.0e-05
  pad_to: 0
  pad_value: 0.0
spec_augment:
  _target_: nemo.collections.asr.modules.SpectrogramAugmentation
  freq_masks: 2
  time_masks: 10
  freq_width: 27
  time_width: 0.05
encoder:
  _target_: nemo.collections.asr.modules.ConformerEncoder
  feat_in: ${mels}
  feat_out: -1
  n_layers: ${layers}
  d_model: ${width}
  use_bias: ${useBias}
  subsampling: dw_striding
  subsampling_factor: 8
  subsampling_conv_channels: ${channels}
  causal_downsampling: false
  ff_expansion_factor: ${expansion}
  self_attention_model: rel_pos
  n_heads: ${heads}
  att_context_size:
  - -1
  - -1
  att_context_style: regular
  xscaling: ${xscaling}
  untie_biases: true
  pos_emb_max_len: 5000
  conv_kernel_size: ${kernel}
  conv_norm_type: batch_norm
  conv_context_size: null
  dropout: 0.1
  dropout_pre_encoder: 0.1
  dropout_emb: 0.0
  dropout_att: 0.1
  stochastic_depth_drop_prob: 0.0
  stochastic_depth_mode: linear
  stochastic_depth_start_layer: 1
decoder:
  _target_: nemo.collections.asr.modules.RNNTDecoder
  normalization_mode: null
  random_state_sampling: false
  blank_as_pad: true
  prednet:
    pred_hidden: ${prediction}
    pred_rnn_layers: ${predictionLayers}
    t_max: null
    dropout: 0.2
  vocab_size: ${vocabularySize}
joint:
  _target_: nemo.collections.asr.modules.RNNTJoint
  log_softmax: null
  preserve_memory: false
  fuse_loss_wer: true
  fused_batch_size: 4
  jointnet:
    joint_hidden: ${joint}
    activation: relu
    dropout: ${jointDropout}
    encoder_hidden: ${width}
    pred_hidden: ${prediction}
  num_extra_outputs: 5
  num_classes: ${vocabularySize}
  vocabulary:
${vocabulary:  }
decoding:
  strategy: greedy_batch
  model_type: tdt
  durations:
${durations:  }
  greedy:
    max_symbols: 10
loss:
  loss_name: tdt
  tdt_kwargs:
    fastemit_lambda: 0.0
    clamp: -1.0
    durations:
${durations:    }
    sigma: 0.02
    omega: 0.1
labels:
${vocabulary:}
target: nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel
nemo_version: 2.4.0
)";

// Replaces each `${name}` by its value and each line `${name:<indent>}` by the list `name`
// as a block sequence at that indent.
std::string fill(std::string text, const std::map<std::string, std::string>& values,
                 const std::map<std::string, std::vector<std::string>>& lists) {
  // Walks the template once, left to right. Names are looked up with at(), so a placeholder
  // missing from values or lists throws std::out_of_range. In a list line such as "${durations:
  // }", the text after the colon is the indent, and each item becomes "  - item" and a newline. An
  // empty list removes the line entirely.
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find("${", at);
    if (open == std::string::npos) return out + text.substr(at);
    const std::size_t close = text.find('}', open);
    out += text.substr(at, open - at);
    const std::string name = text.substr(open + 2, close - open - 2);
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos) {
      out += values.at(name);
      at = close + 1;
    } else {
      for (const auto& item : lists.at(name.substr(0, colon)))
        out += name.substr(colon + 1) + "- " + item + "\n";
      // Skipping the template's newline after '}' leaves each list item's own newline to end the
      // line, so no blank line is left.
      at = close + 2;  // the list's lines end with their own newlines
    }
  }
}

}  // namespace

// A small shape for quick runs; the fields not set here keep SetShape's defaults.
conformer::SetShape SyntheticCheckpoint::tiny() {
  conformer::SetShape s;
  s.melBins = 128;
  s.width = 64;
  s.layers = 2;
  s.heads = 2;
  s.subsamplingChannels = 32;
  s.convKernel = 9;
  s.vocabulary = 32;
  s.predictionWidth = 32;
  s.predictionLayers = 2;
  s.jointWidth = 32;
  return s;
}

conformer::SetShape SyntheticCheckpoint::named(const std::string& name) {
  if (name == "v2") return conformer::SetShape::v2();
  if (name == "v3") return conformer::SetShape::v3();
  if (name == "tiny") return tiny();
  throw checkpointError("Unknown shape \"" + name + "\" (v2, v3, tiny)");
}

std::string SyntheticCheckpoint::configYaml(const conformer::SetShape& s,
                                            const TokenizerMembers& tokenizer,
                                            const std::vector<TokenizerPiece>& pieces) {
  // Each piece passes through yamlString so pieces like "1", "yes" or "-x" read back as the same
  // strings.
  std::vector<std::string> vocabulary;
  for (const auto& p : pieces) vocabulary.push_back(yamlString(p.piece));
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  // A value missing from this map would make fill throw when the template names it.
  const std::map<std::string, std::string> values = {
      {"width", std::to_string(s.width)},
      {"prediction", std::to_string(s.predictionWidth)},
      {"predictionLayers", std::to_string(s.predictionLayers)},
      {"joint", std::to_string(s.jointWidth)},
      {"jointDropout", s.jointOutputLayer == 2 ? "0.2" : "0.0"},
      {"mels", std::to_string(s.melBins)},
      {"layers", std::to_string(s.layers)},
      {"heads", std::to_string(s.heads)},
      {"expansion", std::to_string(s.feedForwardExpansion)},
      {"channels", std::to_string(s.subsamplingChannels)},
      {"kernel", std::to_string(s.convKernel)},
      {"useBias", flag(s.useBias)},
      {"xscaling", flag(s.xscaling)},
      {"vocabularySize", std::to_string(s.vocabulary)},
      {"tokenizerModel", tokenizer.model},
      {"tokenizerVocabulary", tokenizer.vocabulary},
      {"tokenizerListing", tokenizer.listing},
  };
  // Five durations, 0 to 4, fill all three duration lists, matching the template's fixed
  // num_tdt_durations of 5.
  return fill(kConfig, values,
              {{"durations", {"0", "1", "2", "3", "4"}}, {"vocabulary", vocabulary}});
}

NemoCheckpoint SyntheticCheckpoint::describe(conformer::SetShape shape,
                                             const SyntheticCheckpointOptions& options) {
  // A positive options.layers replaces the layer count before anything else reads the shape, so
  // the config, the metadata and the tensor list all agree.
  if (options.layers > 0) shape.layers = options.layers;
  if (options.floatType == ElementType::int64)
    throw checkpointError("The float tensors cannot be int64");
  // An empty options.pieces means placeholders sized to the vocabulary; any pieces that are given
  // must match that size exactly.
  const std::vector<TokenizerPiece> pieces =
      options.pieces.empty() ? SentencePieceModel::placeholders(shape.vocabulary) : options.pieces;
  if (static_cast<std::int64_t>(pieces.size()) != shape.vocabulary) {
    throw checkpointError("The tokenizer has " + std::to_string(pieces.size()) +
                          " pieces, the shape " + std::to_string(shape.vocabulary));
  }

  // NeMo names each artifact after a fresh UUID; these are seeded.
  platform::SplitMix64 names(options.seed ^ 0x6E656D6F6E616D65ull);
  // Each call draws two 64-bit values, printed as 32 hex digits plus an underscore. The three
  // calls below run in fixed order, so a seed fixes all three names.
  auto prefix = [&] {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(names.next()),
                  static_cast<unsigned long long>(names.next()));
    return std::string(hex) + "_";
  };
  TokenizerMembers members;
  members.model = prefix() + "tokenizer.model";
  members.vocabulary = prefix() + "vocab.txt";
  members.listing = prefix() + "tokenizer.vocab";

  NemoCheckpoint checkpoint;
  checkpoint.configYaml = configYaml(shape, members, pieces);
  checkpoint.artifacts = {{members.model, SentencePieceModel::serialize(pieces)},
                          {members.vocabulary, SentencePieceModel::wordPieceVocabulary(pieces)},
                          {members.listing, SentencePieceModel::vocabListing(pieces)}};
  checkpoint.metadata = modules(shape);

  const auto specs = conformer::checkpointTensors(shape);
  // Every key maps to its dimensions so recipeFor can find the weight that a bias takes its fan-in
  // from.
  std::map<std::string, std::vector<std::int64_t>> shapes;
  for (const auto& spec : specs) shapes[spec.key] = spec.shape;
  // One seed is drawn per tensor in spec order, so adding or reordering specs changes the values
  // of every tensor after the change.
  platform::SplitMix64 seeds(options.seed);
  for (const auto& spec : specs) {
    Recipe recipe = recipeFor(spec, shape, shapes);
    recipe.seed = seeds.next();
    // int64 scalars stay int64; every other tensor uses options.floatType, already checked above
    // not to be int64.
    recipe.type =
        spec.kind == conformer::TensorKind::int64Scalar ? ElementType::int64 : options.floatType;
    NemoTensor tensor;
    tensor.key = spec.key;
    tensor.type = recipe.type;
    tensor.shape = spec.shape;
    // The tensor holds a producer, not bytes: its values are made only when the producer is
    // called.
    tensor.data = producer(recipe);
    checkpoint.tensors.push_back(std::move(tensor));
  }
  return checkpoint;
}

NemoWriteResult SyntheticCheckpoint::write(const std::filesystem::path& path,
                                           const conformer::SetShape& shape,
                                           const SyntheticCheckpointOptions& options) {
  NemoWriteOptions writeOptions;
  writeOptions.gzip = options.gzip;
  // Only the gzip option passes through to NemoWriter; every other write option keeps its default.
  return NemoWriter::write(path, describe(shape, options), writeOptions);
}

}  // namespace forge
