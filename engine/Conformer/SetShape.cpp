/*
 * Derives the subsampled feature size of a SetShape, defines the two named presets, and lists the
 * state-dict tensors that a checkpoint of a given shape holds. checkpointTensors walks the model
 * front to back: the front end's window and filterbank, the subsampling convolutions and output
 * layer, then each conformer layer's norms, feed-forwards, convolution module and attention, then
 * the prediction LSTM and finally the joint. It appends in that order, so the order of the
 * returned list is part of its result.
 */
#include "engine/Conformer/SetShape.hpp"

namespace korvane::conformer {

std::int64_t SetShape::subsampledBins() const {
  std::int64_t bins = melBins;
  // Kernel 3, stride 2, padding 1: x → ⌊(x − 1) / 2⌋ + 1.
  for (int stage = 0; stage < 3; ++stage) bins = (bins - 1) / 2 + 1;
  return bins;
}

SetShape SetShape::v2() {
  return SetShape{};
}

SetShape SetShape::v3() {
  // Only the vocabulary differs from v2, which moves the blank to id 8192 and the joint's outputs
  // to 8198.
  SetShape shape;
  shape.vocabulary = 8192;
  return shape;
}

std::vector<TensorSpec> checkpointTensors(const SetShape& s) {
  const std::int64_t d = s.width, c = s.subsamplingChannels, ff = s.feedForwardExpansion * d;
  const std::int64_t p = s.predictionWidth, j = s.jointWidth;
  std::vector<TensorSpec> t;
  auto add = [&](std::string key, std::vector<std::int64_t> shape) {
    t.push_back({std::move(key), std::move(shape)});
  };
  add("preprocessor.featurizer.window", {kWindowLength});
  add("preprocessor.featurizer.fb", {1, s.melBins, kBins});
  add("encoder.pre_encode.out.weight", {d, s.subsampledFeatures()});
  add("encoder.pre_encode.out.bias", {d});
  add("encoder.pre_encode.conv.0.weight", {c, 1, 3, 3});
  add("encoder.pre_encode.conv.0.bias", {c});
  // Each later stage is a depthwise convolution at index `stage` followed by a pointwise one at
  // `stage + 1`, so the subsampling keys are conv.0, 2, 3, 5 and 6.
  for (int stage : {2, 5}) {
    const std::string depthwise = "encoder.pre_encode.conv." + std::to_string(stage);
    const std::string pointwise = "encoder.pre_encode.conv." + std::to_string(stage + 1);
    add(depthwise + ".weight", {c, 1, 3, 3});
    add(depthwise + ".bias", {c});
    add(pointwise + ".weight", {c, c, 1, 1});
    add(pointwise + ".bias", {c});
  }
  for (std::int64_t layer = 0; layer < s.layers; ++layer) {
    const std::string n = "encoder.layers." + std::to_string(layer) + ".";
    auto norm = [&](const std::string& name) {
      add(n + name + ".weight", {d});
      add(n + name + ".bias", {d});
    };
    auto linear = [&](const std::string& name, std::vector<std::int64_t> shape, bool bias) {
      // The bias length is the weight's first dimension: pointwise_conv1's [2D, D, 1] weight gives
      // a [2048] bias at the default width.
      const std::int64_t rows = shape[0];
      add(n + name + ".weight", std::move(shape));
      if (bias) add(n + name + ".bias", {rows});
    };
    auto feedForward = [&](const std::string& name) {
      norm("norm_" + name);
      linear(name + ".linear1", {ff, d}, s.useBias);
      linear(name + ".linear2", {d, ff}, s.useBias);
    };
    feedForward("feed_forward1");
    norm("norm_conv");
    linear("conv.pointwise_conv1", {2 * d, d, 1}, s.useBias);
    linear("conv.depthwise_conv", {d, 1, s.convKernel}, s.useBias);
    add(n + "conv.batch_norm.weight", {d});
    add(n + "conv.batch_norm.bias", {d});
    add(n + "conv.batch_norm.running_mean", {d});
    add(n + "conv.batch_norm.running_var", {d});
    // The batch norm's step counter is the only int64 tensor listed here, and its shape is empty.
    t.push_back({n + "conv.batch_norm.num_batches_tracked", {}, TensorKind::int64Scalar});
    linear("conv.pointwise_conv2", {d, d, 1}, s.useBias);
    norm("norm_self_att");
    add(n + "self_attn.pos_bias_u", {s.heads, s.headWidth()});
    add(n + "self_attn.pos_bias_v", {s.heads, s.headWidth()});
    for (const char* name : {"linear_q", "linear_k", "linear_v", "linear_out"})
      linear(std::string("self_attn.") + name, {d, d}, s.useBias);
    // The positional projection never gets a bias, whatever useBias says.
    linear("self_attn.linear_pos", {d, d}, false);
    feedForward("feed_forward2");
    norm("norm_out");
  }
  // The embedding has one row more than the vocabulary, for the blank: 1025 rows for v2.
  add("decoder.prediction.embed.weight", {s.vocabulary + 1, p});
  for (std::int64_t layer = 0; layer < s.predictionLayers; ++layer) {
    const std::string l = std::to_string(layer);
    const std::int64_t in = p;  // the embedding is P wide, as every layer's output
    add("decoder.prediction.dec_rnn.lstm.weight_ih_l" + l, {4 * p, in});
    add("decoder.prediction.dec_rnn.lstm.weight_hh_l" + l, {4 * p, p});
    add("decoder.prediction.dec_rnn.lstm.bias_ih_l" + l, {4 * p});
    add("decoder.prediction.dec_rnn.lstm.bias_hh_l" + l, {4 * p});
  }
  add("joint.pred.weight", {j, p});
  add("joint.pred.bias", {j});
  add("joint.enc.weight", {j, d});
  add("joint.enc.bias", {j});
  // jointOutputLayer changes only the index in the key. The output layer has vocabulary + 6 rows,
  // which is 1030 for v2.
  const std::string out = "joint.joint_net." + std::to_string(s.jointOutputLayer);
  add(out + ".weight", {s.jointOutputs(), j});
  add(out + ".bias", {s.jointOutputs()});
  return t;
}

}  // namespace korvane::conformer
