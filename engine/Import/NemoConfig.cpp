/*
 * Validates a NeMo model config text and extracts the conformer set's shape, the tokenizer member
 * and the piece list. Parsing first bounds the text's size and bracket nesting, then loads the
 * YAML. A Reader resolves dotted paths, converts scalars and records a note for each absent field
 * that takes a default. Small require helpers compare a field, or its default, with the single
 * value the graph builds and throw an ImportError naming the field and value. parse walks the
 * sections in order, so the first mismatch met ends the import.
 */
#include "engine/Import/NemoConfig.hpp"

#include "engine/Import/ImportError.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <sstream>

namespace korvane::import {
namespace {

// yaml-cpp guards its own recursion, but only far deeper than any config nests; a text
// nested past this is no NeMo config.
constexpr int kMaxNesting = 64;

// Counts only flow-style brackets outside quoted text, which is what deepens the nesting of a
// single line; block indentation is not measured here.
void checkNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool quoted = false;
  char quote = 0;
  for (char ch : text) {
    // Inside a quote, only the matching quote character ends it, so a bracket within 'a[b' is not
    // counted.
    if (quoted) {
      if (ch == quote) quoted = false;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quoted = true;
      quote = ch;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    } else if (ch == '\n') {
      // A flow collection may span lines; quotes never do in what NeMo writes.
      quoted = false;
    }
  }
  if (deepest > kMaxNesting) throw ImportError("The checkpoint's configuration is nested too deep");
}

// Renders a value for error messages: null for absent or null nodes, the scalar as written, or a
// flow rendering of a map or list cut to 60 characters (57 plus "...").
std::string describeValue(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "null";
  if (node.IsScalar()) return node.Scalar();
  YAML::Emitter out;
  out << YAML::Flow << node;
  std::string text = out.c_str();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// Reads fields by their dotted path, with the defaults NeMo's classes give absent ones.
class Reader {
 public:
  Reader(const YAML::Node& root, std::vector<std::string>& notes) : root_(root), notes_(notes) {}

  // Walks one map key per dotted part, so "decoder.prednet.pred_hidden" reads "decoder", then
  // "prednet", then "pred_hidden"; a non-map on the way or a missing key gives an undefined node
  // rather than throwing.
  YAML::Node node(const std::string& path) const {
    YAML::Node current = root_;
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t dot = path.find('.', start);
      const std::string part =
          path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!current.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
      YAML::Node next = current[part];
      if (!next.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
      // reset rebinds current to the child; assigning with = would instead overwrite the node
      // current refers to, which is yaml-cpp's assignment behaviour.
      current.reset(next);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return current;
  }

  // An explicit "key: null" counts as absent, so it takes the default and gets a note just as a
  // missing key does.
  bool present(const std::string& path) const {
    YAML::Node n = node(path);
    return n.IsDefined() && !n.IsNull();
  }

  std::int64_t integer(const std::string& path) const {
    YAML::Node n = required(path);
    return asInteger(path, n);
  }
  // Adds a note only when the default is used; a present value that is not an integer is refused
  // rather than replaced.
  std::int64_t integer(const std::string& path, std::int64_t fallback) {
    if (!present(path)) {
      noteDefault(path, std::to_string(fallback));
      return fallback;
    }
    return asInteger(path, node(path));
  }
  double number(const std::string& path, double fallback) {
    if (!present(path)) {
      noteDefault(path, formatNumber(fallback));
      return fallback;
    }
    YAML::Node n = node(path);
    double value = 0;
    // Rejects .inf and .nan as well as non-numeric scalars, so every returned number is finite.
    if (!n.IsScalar() || !YAML::convert<double>::decode(n, value) || !std::isfinite(value))
      throw refused(path, n, "a number");
    return value;
  }
  std::string text(const std::string& path) const {
    YAML::Node n = required(path);
    if (!n.IsScalar()) throw refused(path, n, "a text");
    return n.Scalar();
  }
  std::string text(const std::string& path, const std::string& fallback) {
    if (!present(path)) {
      noteDefault(path, fallback);
      return fallback;
    }
    return text(path);
  }
  // yaml-cpp's bool decoding decides which spellings count as true or false; any other scalar, or
  // a list or map, is refused.
  bool flag(const std::string& path, bool fallback) {
    if (!present(path)) {
      noteDefault(path, fallback ? "true" : "false");
      return fallback;
    }
    YAML::Node n = node(path);
    bool value = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, value))
      throw refused(path, n, "true or false");
    return value;
  }
  // An absent path is not a sequence and is refused, so callers check present first when the list
  // is optional.
  std::vector<std::int64_t> integers(const std::string& path) const {
    YAML::Node n = node(path);
    if (!n.IsSequence()) throw refused(path, n, "a list of integers");
    std::vector<std::int64_t> values;
    for (const auto& item : n) values.push_back(asInteger(path, item));
    return values;
  }
  std::vector<std::string> texts(const std::string& path) const {
    YAML::Node n = node(path);
    if (!n.IsSequence()) throw refused(path, n, "a list of texts");
    std::vector<std::string> values;
    values.reserve(n.size());
    for (const auto& item : n) {
      if (!item.IsScalar()) throw refused(path, item, "a list of texts");
      values.push_back(item.Scalar());
    }
    return values;
  }

  // Builds the one-line message "has <path> = <value>; the importer builds <expected>", with the
  // value rendered by describeValue.
  static ImportError refused(const std::string& path, const YAML::Node& n,
                             const std::string& expected) {
    return ImportError("The checkpoint's configuration has " + path + " = " + describeValue(n) +
                       "; the importer builds " + expected);
  }
  // Looks the path up again so the message shows the file's own value, or null when the field was
  // absent.
  ImportError refusedHere(const std::string& path, const std::string& expected) const {
    return refused(path, node(path), expected);
  }

 private:
  // Used for fields with no NeMo default: missing and null both fail here.
  YAML::Node required(const std::string& path) const {
    YAML::Node n = node(path);
    if (!n.IsDefined() || n.IsNull())
      throw ImportError("The checkpoint's configuration has no " + path);
    return n;
  }
  // Decodes as long long, so a fractional or out-of-range scalar is refused as not an integer.
  static std::int64_t asInteger(const std::string& path, const YAML::Node& n) {
    long long value = 0;
    if (!n.IsScalar() || !YAML::convert<long long>::decode(n, value))
      throw refused(path, n, "an integer");
    return value;
  }
  // Uses the classic locale so the note always shows a decimal point, for example 0.02, whatever
  // the global locale is.
  static std::string formatNumber(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
  }
  void noteDefault(const std::string& path, const std::string& value) {
    notes_.push_back(path + " is absent: NeMo's default " + value + " is used");
  }

  YAML::Node root_;
  std::vector<std::string>& notes_;
};

// A field that is absent takes the fallback; if that differs from built, the refusal shows null as
// the file's value.
void requireText(Reader& r, const std::string& path, const std::string& fallback,
                 const std::string& built) {
  if (r.text(path, fallback) != built) throw r.refusedHere(path, built);
}

// Separates the absent case so the message names NeMo's default; for example, a missing
// preprocessor.pad_to defaults to 16, which is not the 0 built.
void requireInteger(Reader& r, const std::string& path, std::int64_t fallback, std::int64_t built) {
  const std::int64_t value = r.integer(path, fallback);
  if (value != built) {
    if (!r.present(path))
      throw ImportError("The checkpoint's configuration has no " + path + " (NeMo's default " +
                        std::to_string(fallback) + "); the importer builds " +
                        std::to_string(built));
    throw r.refusedHere(path, std::to_string(built));
  }
}

void requireNumber(Reader& r, const std::string& path, double fallback, double built) {
  const double value = r.number(path, fallback);
  // The comparison is relative to built: for 0.025 the tolerance is 2.5e-11. When built is 0 only
  // an exact match passes.
  if (std::abs(value - built) > 1e-9 * std::abs(built)) {
    std::ostringstream expected;
    expected.imbue(std::locale::classic());
    expected << built;
    if (!r.present(path))
      throw ImportError("The checkpoint's configuration has no " + path +
                        "; NeMo's default is not the " + expected.str() + " the importer builds");
    throw r.refusedHere(path, expected.str());
  }
}

// Accepts values in [1, most], with most defaulting to 2^20. The value is passed in already read,
// and the refusal shows the file's value at the path.
std::int64_t positive(Reader& r, const std::string& path, std::int64_t value,
                      std::int64_t most = std::int64_t{1} << 20) {
  if (value < 1 || value > most) throw r.refusedHere(path, "a positive size");
  return value;
}

}  // namespace

NemoConfig NemoConfig::parse(std::string_view text) {
  // The size check runs before the nesting scan and before any YAML is built.
  if (text.size() > kMaxBytes) throw ImportError("The checkpoint's configuration is too large");
  checkNesting(text);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ImportError("The checkpoint's configuration is not readable YAML (line " +
                      std::to_string(e.mark.line + 1) + ")");
  }
  // A text holding only a scalar or a list is refused here, before any field is read.
  if (!root.IsMap()) throw ImportError("The checkpoint's configuration is not a YAML map");

  NemoConfig config;
  Reader r(root, config.notes);
  conformer::SetShape& s = config.shape;

  // target takes precedence when both keys exist; without either, the fallback "" fails the suffix
  // check below.
  const std::string target = r.present("target") ? r.text("target") : r.text("_target_", "");
  // Checked before the suffix test so a hybrid model gets its own message rather than the generic
  // refusal.
  if (target.find("EncDecHybridRNNTCTC") != std::string::npos)
    throw ImportError("The checkpoint is a hybrid TDT-CTC model (" + target +
                      "), which the importer does not build yet");
  // 18 is the length of "EncDecRNNTBPEModel", so this requires the class name to end with it.
  if (target.size() < 18 || target.compare(target.size() - 18, 18, "EncDecRNNTBPEModel") != 0)
    throw r.refusedHere(r.present("target") ? "target" : "_target_",
                        "a token-and-duration transducer (EncDecRNNTBPEModel)");
  // These are checked only when present, so the "" fallback is never used.
  if (r.present("decoding.model_type")) requireText(r, "decoding.model_type", "", "tdt");
  if (r.present("loss.loss_name")) requireText(r, "loss.loss_name", "", "tdt");

  // Durations: every list the file gives must be the five the engine decodes.
  const std::vector<std::int64_t> durations{0, 1, 2, 3, 4};
  bool anyDurations = false;
  for (const char* path :
       {"model_defaults.tdt_durations", "decoding.durations", "loss.tdt_kwargs.durations"}) {
    if (!r.present(path)) continue;
    anyDurations = true;
    // Every list present must be exactly [0, 1, 2, 3, 4]; absent lists are skipped, but the loop
    // requires at least one to be present.
    if (r.integers(path) != durations) throw r.refusedHere(path, "[0, 1, 2, 3, 4]");
  }
  if (!anyDurations)
    throw ImportError("The checkpoint's configuration lists no durations (decoding.durations)");

  // The front end.
  requireInteger(r, "preprocessor.sample_rate", 16000, 16000);
  // An absent window_size takes NeMo's 0.02 and is refused, because the graph builds 0.025.
  requireNumber(r, "preprocessor.window_size", 0.02, 0.025);
  requireNumber(r, "preprocessor.window_stride", 0.01, 0.01);
  requireText(r, "preprocessor.window", "hann", "hann");
  requireText(r, "preprocessor.normalize", "per_feature", "per_feature");
  requireInteger(r, "preprocessor.n_fft", 512, 512);
  requireInteger(r, "preprocessor.frame_splicing", 1, 1);
  // An absent pad_to takes NeMo's 16 and is refused; the file must say 0.
  requireInteger(r, "preprocessor.pad_to", 16, 0);
  requireNumber(r, "preprocessor.preemph", 0.97, 0.97);
  requireNumber(r, "preprocessor.mag_power", 2.0, 2.0);
  if (!r.flag("preprocessor.log", true)) throw r.refusedHere("preprocessor.log", "true");
  requireText(r, "preprocessor.log_zero_guard_type", "add", "add");
  requireNumber(r, "preprocessor.log_zero_guard_value", std::ldexp(1.0, -24), std::ldexp(1.0, -24));
  if (r.flag("preprocessor.exact_pad", false))
    throw r.refusedHere("preprocessor.exact_pad", "false");
  // features defaults to 64 with a note and must lie in [1, 1024]; every later size check refers
  // to this value.
  s.melBins = positive(r, "preprocessor.features", r.integer("preprocessor.features", 64), 1024);

  // The encoder.
  requireText(r, "encoder._target_", "nemo.collections.asr.modules.ConformerEncoder",
              "nemo.collections.asr.modules.ConformerEncoder");
  // feat_in has no default and must equal the mel bins read above.
  if (r.integer("encoder.feat_in") != s.melBins)
    throw r.refusedHere("encoder.feat_in",
                        "the preprocessor's " + std::to_string(s.melBins) + " features");
  requireInteger(r, "encoder.feat_out", -1, -1);
  s.layers = positive(r, "encoder.n_layers", r.integer("encoder.n_layers"), 256);
  s.width = positive(r, "encoder.d_model", r.integer("encoder.d_model"), 1 << 14);
  s.heads = positive(r, "encoder.n_heads", r.integer("encoder.n_heads", 4), 1024);
  // For example, d_model 512 with 8 heads passes, while 6 heads is refused.
  if (s.width % s.heads != 0)
    throw r.refusedHere("encoder.n_heads", "a divisor of encoder.d_model");
  s.feedForwardExpansion =
      positive(r, "encoder.ff_expansion_factor", r.integer("encoder.ff_expansion_factor", 4), 64);
  // An absent field takes NeMo's "striding", which is refused; the file must name dw_striding.
  requireText(r, "encoder.subsampling", "striding", "dw_striding");
  requireInteger(r, "encoder.subsampling_factor", 4, 8);
  if (r.flag("encoder.causal_downsampling", false))
    throw r.refusedHere("encoder.causal_downsampling", "false");
  {
    // -1, whether written or defaulted, means the subsampling channels follow d_model.
    std::int64_t channels = r.integer("encoder.subsampling_conv_channels", -1);
    if (channels == -1) channels = s.width;
    s.subsamplingChannels = positive(r, "encoder.subsampling_conv_channels", channels, 1 << 14);
  }
  requireText(r, "encoder.self_attention_model", "rel_pos", "rel_pos");
  // Checked only when present; the file's list must be exactly [-1, -1].
  if (r.present("encoder.att_context_size") &&
      r.integers("encoder.att_context_size") != std::vector<std::int64_t>{-1, -1})
    throw r.refusedHere("encoder.att_context_size", "[-1, -1] (full attention)");
  // Any non-null reduction is refused, whatever its value.
  if (r.present("encoder.reduction")) throw r.refusedHere("encoder.reduction", "null");
  if (r.present("encoder.global_tokens") && r.integer("encoder.global_tokens") != 0)
    throw r.refusedHere("encoder.global_tokens", "0");
  s.convKernel =
      positive(r, "encoder.conv_kernel_size", r.integer("encoder.conv_kernel_size", 31), 1023);
  if (s.convKernel % 2 == 0) throw r.refusedHere("encoder.conv_kernel_size", "an odd kernel");
  if (r.present("encoder.conv_context_size")) {
    // For the default kernel 31, half is 15, so the list must be [15, 15].
    const std::int64_t half = (s.convKernel - 1) / 2;
    if (r.integers("encoder.conv_context_size") != std::vector<std::int64_t>{half, half})
      throw r.refusedHere("encoder.conv_context_size", "a centred kernel");
  }
  requireText(r, "encoder.conv_norm_type", "batch_norm", "batch_norm");
  s.xscaling = r.flag("encoder.xscaling", true);
  // Read before flag so the note does not hide whether the file set use_bias itself.
  config.useBiasGiven = r.present("encoder.use_bias");
  s.useBias = r.flag("encoder.use_bias", true);
  config.untieBiases = r.flag("encoder.untie_biases", true);

  // The prediction network.
  if (!r.flag("decoder.blank_as_pad", true)) throw r.refusedHere("decoder.blank_as_pad", "true");
  if (r.present("decoder.normalization_mode"))
    throw r.refusedHere("decoder.normalization_mode", "null");
  s.vocabulary = positive(r, "decoder.vocab_size", r.integer("decoder.vocab_size"), 1 << 16);
  s.predictionWidth =
      positive(r, "decoder.prednet.pred_hidden", r.integer("decoder.prednet.pred_hidden"), 1 << 14);
  s.predictionLayers = positive(r, "decoder.prednet.pred_rnn_layers",
                                r.integer("decoder.prednet.pred_rnn_layers", 1), 16);

  // The joint.
  if (r.integer("joint.num_classes") != s.vocabulary)
    throw r.refusedHere("joint.num_classes",
                        "decoder.vocab_size's " + std::to_string(s.vocabulary));
  // The file must state exactly conformer::kDurationBins extra outputs; an absent field takes 0
  // and is refused.
  requireInteger(r, "joint.num_extra_outputs", 0, conformer::kDurationBins);
  // Only an explicit true is refused; a present false passes.
  if (r.present("joint.log_softmax") && r.flag("joint.log_softmax", false))
    throw r.refusedHere("joint.log_softmax", "null");
  s.jointWidth =
      positive(r, "joint.jointnet.joint_hidden", r.integer("joint.jointnet.joint_hidden"), 1 << 14);
  requireText(r, "joint.jointnet.activation", "relu", "relu");
  // A dropout above zero selects 2, otherwise 1: for example, 0.1 gives 2, while an absent field
  // gives 0.0 and so 1.
  s.jointOutputLayer = r.number("joint.jointnet.dropout", 0.0) > 0 ? 2 : 1;
  // These are checked only when present; each must match the width read earlier for its side.
  if (r.present("joint.jointnet.encoder_hidden") &&
      r.integer("joint.jointnet.encoder_hidden") != s.width)
    throw r.refusedHere("joint.jointnet.encoder_hidden", "encoder.d_model");
  if (r.present("joint.jointnet.pred_hidden") &&
      r.integer("joint.jointnet.pred_hidden") != s.predictionWidth)
    throw r.refusedHere("joint.jointnet.pred_hidden", "decoder.prednet.pred_hidden");

  // The tokenizer and the vocabulary list.
  if (r.present("tokenizer")) {
    // An absent tokenizer.type defaults to bpe; any other type is refused.
    requireText(r, "tokenizer.type", "bpe", "bpe");
    if (r.present("tokenizer.model_path")) {
      std::string name = r.text("tokenizer.model_path");
      // Strips a leading "nemo:" so "nemo:tok.model" becomes the member name "tok.model".
      if (name.rfind("nemo:", 0) == 0) name.erase(0, 5);
      config.tokenizerModel = name;
    }
  }
  // joint.vocabulary takes precedence over the top-level labels; with neither, pieces stays empty.
  if (r.present("joint.vocabulary")) {
    config.pieces = r.texts("joint.vocabulary");
  } else if (r.present("labels")) {
    config.pieces = r.texts("labels");
  }
  return config;
}

}  // namespace korvane::import
