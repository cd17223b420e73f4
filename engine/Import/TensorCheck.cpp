/*
 * Validates a state dict against the tensor list conformer::checkpointTensors derives from the
 * configuration's shape, and reads a shape back from the tensors. checkTensors first enforces the
 * bias expectation when use_bias was defaulted. It then walks every tensor the checkpoint holds,
 * matching key, shape and element kind, and finally requires each expected key to be present.
 * shapeOfTensors infers widths from particular tensors' dimensions and counts layers by probing
 * numbered keys, and shapeDifference compares the width fields that tell versions apart.
 */
#include "engine/Import/TensorCheck.hpp"

#include "engine/Import/ImportError.hpp"

#include <map>
#include <set>

namespace korvane::import {
namespace {

using platform::checkpoint::ElementType;
using platform::checkpoint::StateDict;
using platform::checkpoint::TensorInfo;

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

bool floating(ElementType type) {
  return type == ElementType::float32 || type == ElementType::float16 ||
         type == ElementType::bfloat16 || type == ElementType::float64;
}

// The encoder's biases that encoder.use_bias governs.
bool governedByUseBias(const std::string& key) {
  // The key must start with encoder.layers. and end with .bias; e.g.
  // encoder.layers.3.conv.pointwise_conv1.bias matches, encoder.layers.3.norm_out.bias does not.
  if (key.rfind("encoder.layers.", 0) != 0 || key.size() < 5 ||
      key.compare(key.size() - 5, 5, ".bias") != 0)
    return false;
  for (const char* part : {".feed_forward1.", ".feed_forward2.", ".self_attn.linear_",
                           ".conv.pointwise_conv", ".conv.depthwise_conv."})
    if (key.find(part) != std::string::npos) return true;
  return false;
}

const TensorInfo& need(const StateDict& tensors, const std::string& key, std::size_t rank) {
  const TensorInfo* t = tensors.find(key);
  if (!t) throw ImportError("The checkpoint has no tensor " + key);
  if (t->shape.size() != rank)
    throw ImportError("The checkpoint's " + key + " has shape " + shapeText(t->shape) +
                      ", not of rank " + std::to_string(rank));
  return *t;
}

}  // namespace

void checkTensors(const NemoConfig& config, const StateDict& tensors) {
  const auto expected = conformer::checkpointTensors(config.shape);
  // Points into `expected`, which lives until the function returns; a duplicate key keeps the
  // first spec.
  std::map<std::string, const conformer::TensorSpec*> byKey;
  for (const auto& spec : expected) byKey.emplace(spec.key, &spec);
  // With untied biases off, the encoder holds the one pair every layer shares.
  std::set<std::string> optional;
  if (!config.untieBiases) optional = {"encoder.pos_bias_u", "encoder.pos_bias_v"};

  // Only when use_bias took its default of true: a missing governed bias is reported with that
  // reason, before the generic walk below could report it otherwise.
  if (!config.useBiasGiven && config.shape.useBias) {
    for (const auto& spec : expected) {
      if (governedByUseBias(spec.key) && !tensors.find(spec.key))
        throw ImportError("The checkpoint has no " + spec.key +
                          ": its configuration leaves encoder.use_bias out, whose default "
                          "(true) gives the encoder biases");
    }
  }
  // Each checkpoint tensor must be expected, be one of the shared optional biases, or be refused;
  // a governed bias under use_bias false gets its own message.
  for (const auto& t : tensors.tensors()) {
    auto it = byKey.find(t.key);
    std::vector<std::int64_t> shape;
    conformer::TensorKind kind = conformer::TensorKind::floating;
    if (it != byKey.end()) {
      shape = it->second->shape;
      kind = it->second->kind;
    } else if (optional.count(t.key)) {
      // Heads by head width, e.g. 8 heads of width 64 give [8, 64].
      shape = {config.shape.heads, config.shape.headWidth()};
    } else if (!config.shape.useBias && governedByUseBias(t.key)) {
      throw ImportError("The checkpoint holds " + t.key +
                        ", which its configuration's encoder.use_bias: false leaves out");
    } else {
      throw ImportError("The checkpoint holds a tensor the configuration does not imply: " + t.key);
    }
    if (t.shape != shape)
      throw ImportError("The checkpoint's " + t.key + " has shape " + shapeText(t.shape) +
                        "; its configuration implies " + shapeText(shape));
    // Integer specs accept int64 or int32; floating specs accept any of the four float types.
    const bool typeRead = kind == conformer::TensorKind::floating
                              ? floating(t.type)
                              : (t.type == ElementType::int64 || t.type == ElementType::int32);
    if (!typeRead)
      throw ImportError("The checkpoint's " + t.key + " holds " +
                        std::string(platform::checkpoint::elementTypeName(t.type)) +
                        " elements; the importer reads " +
                        (kind == conformer::TensorKind::floating ? "floating point" : "integer") +
                        " ones there");
  }
  // Catches expected keys the checkpoint lacks, including governed biases when use_bias was given
  // explicitly.
  for (const auto& spec : expected) {
    if (!tensors.find(spec.key)) throw ImportError("The checkpoint has no tensor " + spec.key);
  }
}

conformer::SetShape shapeOfTensors(const StateDict& tensors) {
  conformer::SetShape s;
  // The second dimension is taken as the mel bin count, e.g. a shape [1, 128, 257] gives 128.
  s.melBins = need(tensors, "preprocessor.featurizer.fb", 3).shape[1];
  s.width = need(tensors, "encoder.pre_encode.out.bias", 1).shape[0];
  s.subsamplingChannels = need(tensors, "encoder.pre_encode.conv.0.bias", 1).shape[0];
  s.layers = 0;
  // Probes norm_out.weight for layers 0, 1, 2… up to the first gap; keys for layers 0 to 23 give
  // 24.
  while (tensors.find("encoder.layers." + std::to_string(s.layers) + ".norm_out.weight"))
    ++s.layers;
  // Per-layer widths are read from layer 0 only; with no layers they keep SetShape's initial
  // values.
  if (s.layers > 0) {
    const auto& bias = need(tensors, "encoder.layers.0.self_attn.pos_bias_u", 2);
    s.heads = bias.shape[0];
    s.convKernel = need(tensors, "encoder.layers.0.conv.depthwise_conv.weight", 3).shape[2];
    // The expansion is linear1's output rows over the width, e.g. 4096 / 1024 = 4; integer
    // division drops any remainder, and a zero width gives 0.
    s.feedForwardExpansion =
        s.width > 0
            ? need(tensors, "encoder.layers.0.feed_forward1.linear1.weight", 2).shape[0] / s.width
            : 0;
    s.useBias = tensors.find("encoder.layers.0.feed_forward1.linear1.bias") != nullptr;
  }
  const auto& embedding = need(tensors, "decoder.prediction.embed.weight", 2);
  // The embedding has one more row than the vocabulary, e.g. 1025 rows give 1024.
  s.vocabulary = embedding.shape[0] - 1;
  s.predictionWidth = embedding.shape[1];
  s.predictionLayers = 0;
  while (tensors.find("decoder.prediction.dec_rnn.lstm.weight_ih_l" +
                      std::to_string(s.predictionLayers)))
    ++s.predictionLayers;
  s.jointWidth = need(tensors, "joint.enc.bias", 1).shape[0];
  // Output layer 2 when joint_net.2.weight exists, otherwise 1.
  s.jointOutputLayer = tensors.find("joint.joint_net.2.weight") ? 2 : 1;
  return s;
}

std::optional<std::string> shapeDifference(const conformer::SetShape& shape,
                                           const conformer::SetShape& expected) {
  struct Field {
    const char* name;
    std::int64_t conformer::SetShape::*member;
  };
  // Member pointers pair each compared field with its configuration name; the layer count and the
  // flags are not in the list.
  static const Field fields[] = {
      {"preprocessor.features", &conformer::SetShape::melBins},
      {"encoder.d_model", &conformer::SetShape::width},
      {"encoder.n_heads", &conformer::SetShape::heads},
      {"encoder.ff_expansion_factor", &conformer::SetShape::feedForwardExpansion},
      {"encoder.subsampling_conv_channels", &conformer::SetShape::subsamplingChannels},
      {"encoder.conv_kernel_size", &conformer::SetShape::convKernel},
      {"decoder.vocab_size", &conformer::SetShape::vocabulary},
      {"decoder.prednet.pred_hidden", &conformer::SetShape::predictionWidth},
      {"decoder.prednet.pred_rnn_layers", &conformer::SetShape::predictionLayers},
      {"joint.jointnet.joint_hidden", &conformer::SetShape::jointWidth},
  };
  std::string text;
  for (const auto& f : fields) {
    if (shape.*f.member == expected.*f.member) continue;
    if (!text.empty()) text += ", ";
    text += std::string(f.name) + " is " + std::to_string(shape.*f.member) + ", not " +
            std::to_string(expected.*f.member);
  }
  // Empty text means every listed field agreed.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace korvane::import
