#pragma once
// The seed corpus of the model loader's fuzz target: small model files that between them
// use every section of the file, every constant kind and every op, one weight from the file
// that packs within the target's limits, and weights whose blobs alias.

#include "platform/coreml/file/ModelBuilder.hpp"
#include "platform/coreml/file/ModelFile.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzzseeds {

using platform::ModelBuilder;
using DT = platform::MLMultiArrayDataType;

inline ModelBuilder elementwise() {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {2, 3});
  const auto y = b.input("y", DT::float32, {3});
  auto v = b.add(b.sub(b.mul(x, y), b.div(y, b.scalar(2))), b.minimum(x, b.maximum(x, y)));
  v = b.clamp(b.sqrt(b.abs(b.tanh(b.sigmoid(b.exp(b.neg(b.relu(b.square(v)))))))), 0, 1);
  b.output("v", b.log(b.add(v, b.scalar(1))));
  const auto n = b.input("n", DT::int32, {2});
  b.output("q", b.ceilDiv(b.floorDiv(n, b.scalarInt(3)), b.scalarInt(2)));
  return b;
}

inline ModelBuilder linearAlgebra() {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1, 2, 8});
  const auto w = b.uniform(DT::float32, {4, 2, 3}, 1, -1, 1);
  const auto conv = b.conv1d(x, w, b.fill(DT::float32, {4}, 0.5), {2, 1, 1, 1, 1});
  b.output("conv", conv);
  const auto m =
      b.matmul(conv, b.constant({4, 2}, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}), true, false);
  b.output("m", b.linear(m, b.sparse(DT::float32, {3, 2}, 0, {{0, 1}, {5, 2}})));
  return b;
}

inline ModelBuilder decoder() {
  ModelBuilder b;
  const auto targets = b.input("targets", DT::int32, {1, 1});
  b.input("target_length", DT::int32, {1});
  const auto h = b.input("h_in", DT::float32, {2, 1, 8});
  const auto c = b.input("c_in", DT::float32, {2, 1, 8});
  const auto embedded = b.gather(b.uniform(DT::float32, {5, 8}, 3, -1, 1), targets);
  std::vector<ModelBuilder::LstmLayer> layers;
  for (std::uint64_t l = 0; l < 2; ++l) {
    layers.push_back({b.uniform(DT::float32, {32, 8}, 10 + l, -1, 1),
                      b.uniform(DT::float32, {32, 8}, 20 + l, -1, 1),
                      b.fill(DT::float32, {32}, 0)});
  }
  const auto step = b.lstm(b.reshape(embedded, {1, 1, 8}), h, c, layers);
  b.output("decoder", b.transpose(step.y, {1, 2, 0}));
  b.output("h_out", step.h);
  b.output("c_out", step.c);
  return b;
}

inline ModelBuilder joint() {
  ModelBuilder b;
  const auto e = b.input("encoder_step", DT::float32, {1, 6, 1});
  const auto d = b.input("decoder_step", DT::float32, {1, 4, 1});
  const auto hidden =
      b.relu(b.add(b.linear(b.reshape(e, {1, 6}), b.uniform(DT::float32, {5, 6}, 1, -1, 1)),
                   b.linear(b.reshape(d, {1, 4}), b.uniform(DT::float32, {5, 4}, 2, -1, 1))));
  const auto logits = b.linear(hidden, b.uniform(DT::float32, {9, 5}, 3, -1, 1));
  const auto tokens = b.slice(logits, {0, 0}, {1, 6});
  const auto probabilities = b.softmax(tokens, -1);
  b.output("token_id", b.argmax(tokens, -1));
  b.output("token_prob", b.reduceMax(probabilities, {-1}));
  b.output("duration", b.argmax(b.slice(logits, {0, 6}, {1, 9}), 1, false));
  b.output("mean", b.reduceMean(b.reduceSum(b.concat({tokens, tokens}, 0), {0}), {1}));
  b.output("padded", b.cast(b.pad(b.take(tokens, b.scalarInt(2)), {1, 2}, -1), DT::float16));
  b.output("once", b.identity(b.cast(hidden, DT::float64)));
  return b;
}

// The layer ops of an encoder: 2-D and depthwise convolution, layer norm, GLU, SiLU,
// reflect padding and a batched product.
inline ModelBuilder layers() {
  ModelBuilder b;
  const auto audio = b.input("audio", DT::float32, {1, 1, 12});
  const auto padded = b.reflectPad(audio, {0, 0, 0, 0, 2, 2});
  const auto image = b.reshape(padded, {1, 1, 4, 4});
  ModelBuilder::Conv2dOptions conv;
  conv.strideH = conv.strideW = 2;
  conv.padTop = conv.padBottom = conv.padLeft = conv.padRight = 1;
  const auto c = b.conv2d(image, b.uniform(DT::float32, {4, 1, 3, 3}, 1, -1, 1),
                          b.fill(DT::float32, {4}, 0), conv);
  conv.groups = 4;
  b.output("d", b.conv2d(c, b.uniform(DT::float32, {4, 1, 3, 3}, 2, -1, 1), std::nullopt, conv));
  const auto rows = b.reshape(c, {1, 4, 4});
  const auto normed =
      b.layerNorm(b.silu(rows), b.fill(DT::float32, {4}, 1), b.fill(DT::float32, {4}, 0), 1e-5);
  const auto gated = b.glu(normed, 1);
  const auto depthwise =
      b.conv1d(gated, b.uniform(DT::float32, {2, 1, 3}, 3, -1, 1), std::nullopt, {1, 1, 1, 1, 2});
  b.output("y", b.matmul(depthwise, depthwise, false, true));
  return b;
}

// A chain of convolutions with activations between them, which runs in bands: a 3x3
// stride-2 one, then a depthwise and a pointwise one.
inline ModelBuilder convolutionChain() {
  ModelBuilder b;
  const auto image = b.input("image", DT::float32, {1, 1, 24, 8});
  ModelBuilder::Conv2dOptions strided;
  strided.strideH = strided.strideW = 2;
  strided.padTop = strided.padBottom = strided.padLeft = strided.padRight = 1;
  const auto c = b.relu(b.conv2d(image, b.uniform(DT::float32, {4, 1, 3, 3}, 1, -1, 1),
                                 b.fill(DT::float32, {4}, 0), strided));
  strided.groups = 4;
  const auto d = b.conv2d(c, b.uniform(DT::float32, {4, 1, 3, 3}, 2, -1, 1), std::nullopt, strided);
  b.output("y",
           b.relu(b.conv2d(d, b.uniform(DT::float32, {4, 4, 1, 1}, 3, -1, 1), std::nullopt, {})));
  return b;
}

// x [1024, 16] through a linear layer whose weight [64, 16] is a blob: the smallest product
// whose weight packs (N a multiple of 64, K of 16, a product large enough).
inline ModelBuilder packing() {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1024, 16});
  std::vector<float> weight(64 * 16);
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(i % 7) - 3;
  b.output("y", b.linear(x, b.constant({64, 16}, weight)));
  return b;
}

// Four linear layers over blob weights [64, 64]: the first two name the same bytes, which
// one packed copy serves; the fourth names the second half of the third's, and both stay
// in the mapping. The blob area holds only the bytes they name, two and a half weights, so
// a copy for each weight would take more than the area.
inline std::vector<std::uint8_t> aliasing() {
  ModelBuilder b;
  auto v = b.input("x", DT::float32, {1024, 64});
  for (int j = 0; j < 4; ++j)
    v = b.linear(v, b.constant({64, 64}, std::vector<float>(64 * 64, 0.125f * (j + 1))));
  b.output("y", v);
  const auto bytes = b.serialize();
  auto file = platform::ModelFile::decode(bytes.data(), bytes.size());
  file.blobArea.assign(bytes.begin() + static_cast<std::ptrdiff_t>(file.blobAreaOffset),
                       bytes.end());
  constexpr std::uint64_t kWeight = 64 * 64 * 4;
  const std::uint64_t offsets[] = {0, 0, kWeight, kWeight + kWeight / 2};
  file.blobArea.resize(kWeight * 5 / 2);
  std::size_t j = 0;
  for (auto& c : file.constants) {
    if (c.kind == platform::ModelFile::ConstantKind::blob && j < 4) c.blobOffset = offsets[j++];
  }
  return file.encode();
}

// Every seed, by name.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all() {
  return {{"elementwise", elementwise().serialize()},
          {"linear_algebra", linearAlgebra().serialize()},
          {"decoder", decoder().serialize()},
          {"joint", joint().serialize()},
          {"layers", layers().serialize()},
          {"convolution_chain", convolutionChain().serialize()},
          {"packing", packing().serialize()},
          {"aliasing", aliasing()}};
}

}  // namespace fuzzseeds
