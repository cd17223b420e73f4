// The matrix products, convolutions and the LSTM (LinearAlgebraOps.cpp) against a naive
// reference written with explicit multi-indices and double precision.

#include "tests/platform/coreml/OpReference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace coremltest;

// The output is [batch, m, n] or [m, n], and ta and tb read a and b transposed. In "transposed
// both", a {2, 4, 3} gives m = 3 and k = 4, and b {1, 5, 4} gives n = 5. b's single batch is
// reused for both, so the result is {2, 3, 5}.
Tensor matmulReference(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  // Rank-3 a [Ba, ., .] and rank-2 or rank-3 b; batch 1 broadcasts.
  const auto ar = a.shape.size();
  const auto br = b.shape.size();
  // With ta set, a is stored as [k, m], so m is its last extent.
  const std::int64_t m = ta ? a.shape[ar - 1] : a.shape[ar - 2];
  const std::int64_t k = ta ? a.shape[ar - 2] : a.shape[ar - 1];
  const std::int64_t n = tb ? b.shape[br - 2] : b.shape[br - 1];
  const std::int64_t batchA = ar == 3 ? a.shape[0] : 1;
  const std::int64_t batchB = br == 3 ? b.shape[0] : 1;
  const std::int64_t batch = std::max(batchA, batchB);
  // The result is rank 2 only when both inputs are rank 2. A rank-2 b against a rank-3 a, as in
  // "batch broadcast", still gives {2, 3, 2}.
  Tensor out{ar == 3 || br == 3 ? Shape{batch, m, n} : Shape{m, n}, {}};
  for (std::int64_t s = 0; s < batch; ++s) {
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) {
        double sum = 0;
        for (std::int64_t p = 0; p < k; ++p) {
          // Indices swap for transposed operands; with tb set, element (p, j) of the product's
          // right operand sits at b's (j, p).
          Shape ia = ta ? Shape{p, i} : Shape{i, p};
          Shape ib = tb ? Shape{j, p} : Shape{p, j};
          // A batch of 1 is read at index 0 for every s, which is how batch broadcast is modelled.
          if (ar == 3) ia.insert(ia.begin(), batchA == 1 ? 0 : s);
          if (br == 3) ib.insert(ib.begin(), batchB == 1 ? 0 : s);
          sum += a.at(ia) * b.at(ib);
        }
        out.data.push_back(sum);
      }
    }
  }
  return out;
}

TEST(LinearAlgebraOps, MatmulAndLinearMatchTheReference) {
  struct Case {
    const char* name;
    Tensor a, b;
    bool ta, tb;
  } cases[] = {
      {"plain", random({3, 4}, 1), random({4, 5}, 2), false, false},
      {"batch broadcast", random({2, 3, 4}, 3), random({4, 2}, 4), false, false},
      {"transposed both", random({2, 4, 3}, 5), random({1, 5, 4}, 6), true, true},
      {"single row", random({1, 7}, 7), random({7, 3}, 8), false, false},
      // Large enough to be split into blocks of columns across threads, with a ragged last block.
      {"split", random({37, 300}, 9), random({300, 1001}, 10), false, false},
      {"split, transposed", random({300, 37}, 11), random({1001, 300}, 12), true, true},
  };
  // Every case and the linear checks run inside atThreadCounts, so each setting it applies must
  // agree with the same reference.
  atThreadCounts([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expectClose(
          run("matmul", {c.a, c.b},
              {{"transpose_a", std::int64_t{c.ta}}, {"transpose_b", std::int64_t{c.tb}}})[0],
          matmulReference(c.a, c.b, c.ta, c.tb));
    }

    // Shapes are {rows, in, out}. The last two are far larger than the first two: 37 rows of 300
    // inputs with 1001 outputs, and one row of 3000 inputs with 1001 outputs.
    for (Shape rowsInOut :
         {Shape{1, 6, 4}, Shape{3, 6, 4}, Shape{37, 300, 1001}, Shape{1, 3000, 1001}}) {
      SCOPED_TRACE(platform::shapeText(rowsInOut));
      const std::int64_t out = rowsInOut[2];
      const auto x = random({rowsInOut[0], rowsInOut[1]}, 13);
      // linear takes w as [out, in], so the reference is x times w transposed.
      const auto w = random({out, rowsInOut[1]}, 14);
      const auto bias = random({out}, 15);
      auto want = matmulReference(x, w, false, true);
      expectClose(run("linear", {x, w})[0], want);
      // The bias is per output column: element i of the row-major [rows, out] result gets bias[i %
      // out].
      for (std::int64_t i = 0; i < want.count(); ++i)
        want.data[static_cast<std::size_t>(i)] += bias.data[static_cast<std::size_t>(i % out)];
      expectClose(run("linear", {x, w, bias})[0], want);
    }
  });
}

TEST(LinearAlgebraOps, Conv1dMatchesTheReference) {
  struct Case {
    const char* name;
    Shape x, w;
    std::int64_t stride, dilation, padLeft, padRight, groups;
    bool bias;
  } cases[] = {
      {"pointwise", {2, 3, 5}, {4, 3, 1}, 1, 1, 0, 0, 1, true},
      {"strided and padded", {1, 2, 9}, {3, 2, 3}, 2, 1, 1, 2, 1, true},
      {"dilated", {1, 1, 10}, {2, 1, 3}, 1, 3, 0, 0, 1, false},
      {"grouped", {2, 4, 6}, {6, 2, 2}, 1, 1, 1, 0, 2, true},
      {"depthwise", {1, 3, 7}, {3, 1, 3}, 1, 1, 2, 0, 3, false},
      {"framing", {1, 1, 16}, {2, 1, 4}, 4, 1, 0, 0, 1, false},
      {"framing into more frames than one block of the unfolded input",
       {1, 1, 2100},
       {3, 1, 512},
       3,
       1,
       4,
       4,
       1,
       true},
      {"depthwise kernel 9", {2, 5, 37}, {5, 1, 9}, 1, 1, 4, 4, 5, true},
      {"depthwise strided, dilated, uneven pads", {1, 4, 23}, {4, 1, 3}, 2, 2, 3, 1, 4, true},
      {"depthwise kernel wider than the input", {1, 2, 3}, {2, 1, 5}, 1, 1, 2, 2, 2, false},
  };
  // In "framing", the stride equals the kernel width, giving (16 - 3 - 1) / 4 + 1 = 4 frames that
  // do not overlap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = random(c.x, 1);
    const auto w = random(c.w, 2);
    const auto bias = random({c.w[0]}, 3);
    const std::int64_t length = c.x[2];
    const std::int64_t kernel = c.w[2];
    // This is the usual output length. "strided and padded" gives (9 + 1 + 2 - 1 * 2 - 1) / 2 + 1
    // = 5, and "depthwise kernel wider than the input" gives (3 + 4 - 4 - 1) / 1 + 1 = 3.
    const std::int64_t lout =
        (length + c.padLeft + c.padRight - c.dilation * (kernel - 1) - 1) / c.stride + 1;
    // w is [cout, cin / groups, kernel]. Output channel co belongs to group co / coutG and reads
    // only that group's cinG input channels.
    const std::int64_t cinG = c.x[1] / c.groups;
    const std::int64_t coutG = c.w[0] / c.groups;
    Tensor want{{c.x[0], c.w[0], lout}, {}};
    for (std::int64_t b = 0; b < c.x[0]; ++b) {
      for (std::int64_t co = 0; co < c.w[0]; ++co) {
        for (std::int64_t l = 0; l < lout; ++l) {
          double sum = c.bias ? bias.data[static_cast<std::size_t>(co)] : 0;
          const std::int64_t g = co / coutG;
          for (std::int64_t ci = 0; ci < cinG; ++ci) {
            for (std::int64_t k = 0; k < kernel; ++k) {
              // The input position of tap k. Positions that land in the padding are skipped, so
              // the padding counts as zeros.
              const std::int64_t at = l * c.stride + k * c.dilation - c.padLeft;
              if (at >= 0 && at < length) sum += w.at({co, ci, k}) * x.at({b, g * cinG + ci, at});
            }
          }
          want.data.push_back(sum);
        }
      }
    }
    std::vector<Tensor> inputs = {x, w};
    if (c.bias) inputs.push_back(bias);
    atThreadCounts([&] {
      expectClose(run("conv1d", inputs,
                      {{"stride", c.stride},
                       {"dilation", c.dilation},
                       {"pad_left", c.padLeft},
                       {"pad_right", c.padRight},
                       {"groups", c.groups}})[0],
                  want);
    });
  }
}

// Like conv1d but without dilation, with pads as {top, bottom, left, right}. "3x3 stride 2 from
// one channel" gives hout = (15 + 2 - 3) / 2 + 1 = 8 and wout = (13 + 2 - 3) / 2 + 1 = 7.
TEST(LinearAlgebraOps, Conv2dMatchesTheReference) {
  struct Case {
    const char* name;
    Shape x, w;
    std::int64_t strideH, strideW;
    Shape pads;  // top, bottom, left, right
    std::int64_t groups;
    bool bias;
  } cases[] = {
      {"pointwise", {2, 3, 4, 5}, {4, 3, 1, 1}, 1, 1, {0, 0, 0, 0}, 1, true},
      {"3x3 stride 2 from one channel", {1, 1, 15, 13}, {6, 1, 3, 3}, 2, 2, {1, 1, 1, 1}, 1, true},
      {"uneven strides and pads", {1, 2, 9, 11}, {3, 2, 2, 3}, 1, 3, {0, 2, 1, 0}, 1, false},
      {"grouped", {2, 4, 6, 5}, {6, 2, 3, 2}, 2, 1, {1, 0, 0, 1}, 2, true},
      {"depthwise stride 2", {2, 5, 11, 9}, {5, 1, 3, 3}, 2, 2, {1, 1, 1, 1}, 5, true},
      {"depthwise unpadded", {1, 3, 7, 8}, {3, 1, 3, 2}, 1, 1, {0, 0, 0, 0}, 3, false},
      {"large enough to split", {1, 4, 70, 67}, {8, 4, 3, 3}, 1, 1, {1, 1, 1, 1}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = random(c.x, 1);
    const auto w = random(c.w, 2);
    const auto bias = random({c.w[0]}, 3);
    const std::int64_t hout = (c.x[2] + c.pads[0] + c.pads[1] - c.w[2]) / c.strideH + 1;
    const std::int64_t wout = (c.x[3] + c.pads[2] + c.pads[3] - c.w[3]) / c.strideW + 1;
    const std::int64_t cinG = c.x[1] / c.groups;
    const std::int64_t coutG = c.w[0] / c.groups;
    Tensor want{{c.x[0], c.w[0], hout, wout}, {}};
    for (std::int64_t b = 0; b < c.x[0]; ++b) {
      for (std::int64_t co = 0; co < c.w[0]; ++co) {
        for (std::int64_t oh = 0; oh < hout; ++oh) {
          for (std::int64_t ow = 0; ow < wout; ++ow) {
            double sum = c.bias ? bias.data[static_cast<std::size_t>(co)] : 0;
            for (std::int64_t ci = 0; ci < cinG; ++ci) {
              for (std::int64_t i = 0; i < c.w[2]; ++i) {
                for (std::int64_t j = 0; j < c.w[3]; ++j) {
                  // The top and left pads shift the window; the bottom and right pads only enter
                  // through hout and wout.
                  const std::int64_t ih = oh * c.strideH + i - c.pads[0];
                  const std::int64_t iw = ow * c.strideW + j - c.pads[2];
                  if (ih >= 0 && ih < c.x[2] && iw >= 0 && iw < c.x[3]) {
                    // co / coutG * cinG is the first input channel of co's group.
                    sum += w.at({co, ci, i, j}) * x.at({b, co / coutG * cinG + ci, ih, iw});
                  }
                }
              }
            }
            want.data.push_back(sum);
          }
        }
      }
    }
    std::vector<Tensor> inputs = {x, w};
    if (c.bias) inputs.push_back(bias);
    atThreadCounts([&] {
      expectClose(run("conv2d", inputs,
                      {{"strides", Shape{c.strideH, c.strideW}},
                       {"pads", c.pads},
                       {"groups", c.groups}})[0],
                  want);
    });
  }
}

// a is rank 4 and b rank 3. b's leading 4 pairs with a's second axis and is shared across a's
// first. transpose_b reads each [23, 19] matrix of b as [19, 23], giving {2, 4, 37, 23}.
TEST(LinearAlgebraOps, FastPathsMatchTheReferenceOnLargerAndOddShapes) {
  atThreadCounts([] {
    // Batched products, the batch split across the threads.
    const auto a = random({2, 4, 37, 19}, 15);
    const auto b = random({4, 23, 19}, 16);
    Tensor want{{2, 4, 37, 23}, {}};
    for (std::int64_t i = 0; i < want.count(); ++i) {
      const auto o = want.unravel(i);
      double sum = 0;
      for (std::int64_t k = 0; k < 19; ++k)
        sum += a.at({o[0], o[1], o[2], k}) * b.at({o[1], o[3], k});
      want.data.push_back(sum);
    }
    expectClose(run("matmul", {a, b}, {{"transpose_b", std::int64_t{1}}})[0], want);
  });
}

// Gate rows come in blocks of `hidden` in the order input, forget, cell candidate, output. The
// inputs are x [steps, batch, in], the initial h and c [layers, batch, hidden], then wIh, wHh and
// a single bias for each layer.
TEST(LinearAlgebraOps, LstmMatchesTheReferenceWithGatesIFGO) {
  const std::int64_t steps = 3, batch = 2, inputSize = 3, hidden = 4, layers = 2;
  std::vector<Tensor> inputs = {random({steps, batch, inputSize}, 1),
                                random({layers, batch, hidden}, 2),
                                random({layers, batch, hidden}, 3)};
  for (std::int64_t l = 0; l < layers; ++l) {
    // Layer 0 reads the input features; higher layers read the hidden state of the layer below.
    inputs.push_back(random({4 * hidden, l == 0 ? inputSize : hidden}, 10 + l));
    inputs.push_back(random({4 * hidden, hidden}, 20 + l));
    inputs.push_back(random({4 * hidden}, 30 + l));
  }
  auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
  // h and c start as the initial states and are advanced in place.
  Tensor h = inputs[1], c = inputs[2];
  Tensor y{{steps, batch, hidden}, {}};
  for (std::int64_t t = 0; t < steps; ++t) {
    for (std::int64_t l = 0; l < layers; ++l) {
      const auto& wIh = inputs[static_cast<std::size_t>(3 + 3 * l)];
      const auto& wHh = inputs[static_cast<std::size_t>(4 + 3 * l)];
      const auto& bias = inputs[static_cast<std::size_t>(5 + 3 * l)];
      // The recurrent term reads layer l from this snapshot. The input term of a layer l > 0 reads
      // layer l - 1 from h, which has already advanced at step t, so each layer consumes the layer
      // below at the same step.
      const Tensor previous = h;
      for (std::int64_t b = 0; b < batch; ++b) {
        std::vector<double> gate(static_cast<std::size_t>(4 * hidden));
        for (std::int64_t r = 0; r < 4 * hidden; ++r) {
          double sum = bias.data[static_cast<std::size_t>(r)];
          const std::int64_t in = l == 0 ? inputSize : hidden;
          for (std::int64_t j = 0; j < in; ++j) {
            sum += wIh.at({r, j}) * (l == 0 ? inputs[0].at({t, b, j}) : h.at({l - 1, b, j}));
          }
          for (std::int64_t j = 0; j < hidden; ++j) sum += wHh.at({r, j}) * previous.at({l, b, j});
          gate[static_cast<std::size_t>(r)] = sum;
        }
        for (std::int64_t j = 0; j < hidden; ++j) {
          const auto at = static_cast<std::size_t>(h.ravel({l, b, j}));
          const double i = sigmoid(gate[static_cast<std::size_t>(j)]);
          const double f = sigmoid(gate[static_cast<std::size_t>(hidden + j)]);
          const double g = std::tanh(gate[static_cast<std::size_t>(2 * hidden + j)]);
          const double o = sigmoid(gate[static_cast<std::size_t>(3 * hidden + j)]);
          // c' = f * c + i * g, then h' = o * tanh(c').
          c.data[at] = f * c.data[at] + i * g;
          h.data[at] = o * std::tanh(c.data[at]);
        }
      }
    }
    // y gathers the top layer's hidden state after every step.
    for (std::int64_t b = 0; b < batch; ++b) {
      for (std::int64_t j = 0; j < hidden; ++j) y.data.push_back(h.at({layers - 1, b, j}));
    }
  }
  // Three outputs are expected: the sequence y, and the final h and c of every layer.
  const auto got = run("lstm", inputs);
  ASSERT_EQ(got.size(), 3u);
  expectClose(got[0], y);
  expectClose(got[1], h);
  expectClose(got[2], c);
}

}  // namespace
