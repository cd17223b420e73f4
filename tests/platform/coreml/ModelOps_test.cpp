// Every operation of the interpreter against a naive reference written with explicit
// multi-indices and double precision.

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/testing/TestOps.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace coremltest;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::ModelAttributes;
using DT = platform::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

// A reference tensor: row-major values held as doubles whatever the element type, so references
// compute in double precision; type is what the model input or output is declared as, Float32
// unless set.
struct Tensor {
  Shape shape;
  std::vector<double> data;
  DT type = DT::float32;

  // An empty shape gives 1, the element count of a scalar.
  std::int64_t count() const {
    std::int64_t n = 1;
    for (auto e : shape) n *= e;
    return n;
  }
  // The index must lie inside the shape; nothing here checks it.
  double at(const Shape& index) const { return data[static_cast<std::size_t>(ravel(index))]; }
  // Row-major offset: for shape [2, 3, 4], the index [1, 2, 3] gives ((1 × 3) + 2) × 4 + 3 = 23.
  std::int64_t ravel(const Shape& index) const {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) offset = offset * shape[d] + index[d];
    return offset;
  }
  // The inverse of ravel, peeling the last axis first: 23 in [2, 3, 4] gives 3, then 5 % 3 = 2,
  // then 1, so [1, 2, 3].
  Shape unravel(std::int64_t i) const {
    Shape index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
      index[d] = i % shape[d];
      i /= shape[d];
    }
    return index;
  }
};

Tensor random(Shape shape, std::uint64_t seed) {
  Tensor t{std::move(shape), {}};
  // The tests pass distinct seeds, so operands of one case get different values.
  t.data = randomValues(static_cast<std::size_t>(t.count()), seed);
  return t;
}

Tensor ints(Shape shape, std::vector<double> values) {
  // Int32 tensors still store doubles; the type tells run to declare the model input as Int32.
  return Tensor{std::move(shape), std::move(values), DT::int32};
}

// Builds a model of one op over the given inputs and returns all of its outputs.
std::vector<Tensor> run(const std::string& op, const std::vector<Tensor>& inputs,
                        const ModelAttributes& attributes = {}) {
  // One builder holds inputs named in0, in1, … in the order given, each fed from the tensor at the
  // same position.
  ModelBuilder b;
  std::vector<ModelBuilder::Value> values;
  std::map<std::string, MLFeatureValue> features;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto name = "in" + std::to_string(i);
    values.push_back(b.input(name, inputs[i].type, inputs[i].shape));
    features[name] =
        MLFeatureValue::withMultiArray(makeArray(inputs[i].shape, inputs[i].data, inputs[i].type));
  }
  // All outputs of the op come back, so multi-output ops such as lstm are checked whole.
  const auto outs = b.op(op, values, attributes);
  for (std::size_t i = 0; i < outs.size(); ++i) b.output("out" + std::to_string(i), outs[i]);
  auto model = loadModel(b);
  // Errors from the load or the prediction propagate to the caller; the failure tests catch them.
  auto result = model->prediction(MLDictionaryFeatureProvider(features));
  std::vector<Tensor> tensors;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto& array = result->featureValue("out" + std::to_string(i))->multiArrayValue();
    // Each output must be contiguous before its values are copied out with its shape and element
    // type.
    EXPECT_TRUE(array->isContiguous());
    tensors.push_back(Tensor{array->shape(), valuesOf(*array), array->dataType()});
  }
  return tensors;
}

void expectClose(const Tensor& got, const Tensor& want, double tolerance = 1e-4) {
  ASSERT_EQ(got.shape, want.shape);
  ASSERT_EQ(got.data.size(), want.data.size());
  for (std::size_t i = 0; i < want.data.size(); ++i) {
    if (std::isnan(want.data[i])) {
      EXPECT_TRUE(std::isnan(got.data[i])) << "element " << i;
    } else {
      EXPECT_NEAR(got.data[i], want.data[i], tolerance * std::max(1.0, std::fabs(want.data[i])))
          << "element " << i;
    }
  }
}

// Runs `body` with the runtime on one thread and on three (an uneven split), then
// restores the count.
void atThreadCounts(const std::function<void()>& body) {
  // The count in force before is put back after both runs, so later tests see the same setting.
  const int previous = platform::runtimeThreads();
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    platform::setRuntimeThreadCount(threads);
    body();
  }
  platform::setRuntimeThreadCount(previous);
}

// out[i] = f(a[i'], b[i'']) with numpy broadcasting spelled out per index.
Tensor broadcastReference(const Tensor& a, const Tensor& b,
                          const std::function<double(double, double)>& f) {
  // Shapes are aligned at their last axis, and a missing leading axis counts as extent 1: for a
  // [2, 3] and b [3], b's extent on axis 0 is 1 and the output is [2, 3].
  const std::size_t rank = std::max(a.shape.size(), b.shape.size());
  Shape shape(rank);
  auto extent = [rank](const Tensor& t, std::size_t d) {
    const std::size_t offset = rank - t.shape.size();
    return d < offset ? 1 : t.shape[d - offset];
  };
  for (std::size_t d = 0; d < rank; ++d) shape[d] = std::max(extent(a, d), extent(b, d));
  Tensor out{shape, {}};
  for (std::int64_t i = 0; i < out.count(); ++i) {
    const auto index = out.unravel(i);
    // An operand's own axes read index 0 where its extent is 1 and the output index elsewhere,
    // which repeats it along broadcast axes.
    auto pick = [&](const Tensor& t) {
      Shape in;
      for (std::size_t d = rank - t.shape.size(); d < rank; ++d)
        in.push_back(extent(t, d) == 1 ? 0 : index[d]);
      return t.at(in);
    };
    out.data.push_back(f(pick(a), pick(b)));
  }
  return out;
}

// Division in double, then floor, rounds toward minus infinity: −7 / 2 gives −4, where C++ integer
// division gives −3.
double floorDivide(double a, double b) {
  return std::floor(a / b);
}
// Rounds toward plus infinity: 7 / −2 gives −3 and 1 / 5 gives 1.
double ceilDivide(double a, double b) {
  return std::ceil(a / b);
}

// The Int32 add case expects wraparound: 2147483647 + 1 passes the top, and the reference
// subtracts 2^32, giving −2147483648.
TEST(ModelOps, BinaryOpsBroadcastLikeTheReference) {
  struct Case {
    const char* op;
    Tensor a, b;
    std::function<double(double, double)> f;
  } cases[] = {
      {"add", random({2, 3}, 1), random({3}, 2), [](double x, double y) { return x + y; }},
      {"sub", random({2, 1, 3}, 3), random({4, 1}, 4), [](double x, double y) { return x - y; }},
      {"mul", random({1}, 5), random({2, 5}, 6), [](double x, double y) { return x * y; }},
      {"div", random({3, 2}, 7), random({3, 1}, 8), [](double x, double y) { return x / y; }},
      {"minimum", random({4}, 9), random({2, 4}, 10),
       [](double x, double y) { return std::min(x, y); }},
      {"maximum", random({2, 1, 2}, 11), random({3, 1}, 12),
       [](double x, double y) { return std::max(x, y); }},
      {"add", ints({3}, {1, -2, 2147483647}), ints({1}, {1}),
       [](double x, double y) { return x + y > 2147483647 ? x + y - 4294967296.0 : x + y; }},
      {"floor_div", ints({6}, {7, -7, 7, -7, 0, -1}), ints({6}, {2, 2, -2, -2, 3, 5}), floorDivide},
      {"ceil_div", ints({6}, {7, -7, 7, -7, 0, 1}), ints({6}, {2, 2, -2, -2, 3, 5}), ceilDivide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto want = broadcastReference(c.a, c.b, c.f);
    // Only the first output is compared; each of these ops has one.
    expectClose(run(c.op, {c.a, c.b})[0], want);
  }
}

TEST(ModelOps, UnaryOpsMatchTheReference) {
  // x spans negatives, zero, fractions and values above 1; positive keeps log and sqrt in their
  // domain.
  const Tensor x{{2, 4}, {-2.5, -1, -0.25, 0, 0.25, 0.5, 1, 3}};
  const Tensor positive{{4}, {0.01, 0.5, 1, 7}};
  struct Case {
    const char* op;
    const Tensor& input;
    std::function<double(double)> f;
    ModelAttributes attributes;
  } cases[] = {
      {"relu", x, [](double v) { return std::max(v, 0.0); }, {}},
      {"neg", x, [](double v) { return -v; }, {}},
      {"abs", x, [](double v) { return std::fabs(v); }, {}},
      {"square", x, [](double v) { return v * v; }, {}},
      {"sigmoid", x, [](double v) { return 1 / (1 + std::exp(-v)); }, {}},
      {"tanh", x, [](double v) { return std::tanh(v); }, {}},
      {"exp", x, [](double v) { return std::exp(v); }, {}},
      {"log", positive, [](double v) { return std::log(v); }, {}},
      {"sqrt", positive, [](double v) { return std::sqrt(v); }, {}},
      {"silu", x, [](double v) { return v / (1 + std::exp(-v)); }, {}},
      {"clamp",
       x,
       [](double v) { return std::clamp(v, -1.0, 0.3); },
       {{"min", -1.0}, {"max", 0.3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Tensor want{c.input.shape, {}};
    for (double v : c.input.data) want.data.push_back(c.f(v));
    expectClose(run(c.op, {c.input}, c.attributes)[0], want);
  }
  // Int32 inputs go through abs and clamp as well, with clamp taking integer bounds for them.
  expectClose(run("abs", {ints({3}, {-4, 0, 9})})[0], ints({3}, {4, 0, 9}));
  expectClose(run("clamp", {ints({3}, {-4, 2, 9})},
                  {{"min", std::int64_t{0}}, {"max", std::int64_t{5}}})[0],
              ints({3}, {0, 2, 5}));
}

Tensor matmulReference(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  // Rank-3 a [Ba, ., .] and rank-2 or rank-3 b; batch 1 broadcasts.
  const auto ar = a.shape.size();
  // With transposition the last two axes swap roles: for a [2, 4, 3] with ta, m = 3 and k = 4; for
  // b [1, 5, 4] with tb, n = 5.
  const auto br = b.shape.size();
  const std::int64_t m = ta ? a.shape[ar - 1] : a.shape[ar - 2];
  const std::int64_t k = ta ? a.shape[ar - 2] : a.shape[ar - 1];
  const std::int64_t n = tb ? b.shape[br - 2] : b.shape[br - 1];
  const std::int64_t batchA = ar == 3 ? a.shape[0] : 1;
  const std::int64_t batchB = br == 3 ? b.shape[0] : 1;
  // A batch extent of 1 broadcasts: b's batch 1 against a's 2 gives batch 2, and b is read at
  // batch 0 each time.
  const std::int64_t batch = std::max(batchA, batchB);
  // The result is rank 3 if either operand is, else [m, n].
  Tensor out{ar == 3 || br == 3 ? Shape{batch, m, n} : Shape{m, n}, {}};
  for (std::int64_t s = 0; s < batch; ++s) {
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) {
        double sum = 0;
        for (std::int64_t p = 0; p < k; ++p) {
          Shape ia = ta ? Shape{p, i} : Shape{i, p};
          Shape ib = tb ? Shape{j, p} : Shape{p, j};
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

TEST(ModelOps, MatmulAndLinearMatchTheReference) {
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
  atThreadCounts([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expectClose(
          run("matmul", {c.a, c.b},
              {{"transpose_a", std::int64_t{c.ta}}, {"transpose_b", std::int64_t{c.tb}}})[0],
          matmulReference(c.a, c.b, c.ta, c.tb));
    }

    for (Shape rowsInOut :
         {Shape{1, 6, 4}, Shape{3, 6, 4}, Shape{37, 300, 1001}, Shape{1, 3000, 1001}}) {
      SCOPED_TRACE(platform::shapeText(rowsInOut));
      // rowsInOut is {rows, in, out}: x is [rows, in], w is [out, in], and linear is x times w
      // transposed, hence tb in the reference.
      const std::int64_t out = rowsInOut[2];
      const auto x = random({rowsInOut[0], rowsInOut[1]}, 13);
      const auto w = random({out, rowsInOut[1]}, 14);
      const auto bias = random({out}, 15);
      auto want = matmulReference(x, w, false, true);
      expectClose(run("linear", {x, w})[0], want);
      // The bias adds per output column: element i is in column i % out, so with out = 4, element
      // 9 takes bias[1].
      for (std::int64_t i = 0; i < want.count(); ++i)
        want.data[static_cast<std::size_t>(i)] += bias.data[static_cast<std::size_t>(i % out)];
      // The same weights are run with and without the bias input.
      expectClose(run("linear", {x, w, bias})[0], want);
    }
  });
}

TEST(ModelOps, Conv1dMatchesTheReference) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = random(c.x, 1);
    const auto w = random(c.w, 2);
    const auto bias = random({c.w[0]}, 3);
    const std::int64_t length = c.x[2];
    const std::int64_t kernel = c.w[2];
    // Output length with padding and dilation: for "strided and padded", (9 + 1 + 2 − 1 × 2 − 1) /
    // 2 + 1 = 5. A kernel of 5 on length 3, padded 2 and 2, still gives 3.
    const std::int64_t lout =
        (length + c.padLeft + c.padRight - c.dilation * (kernel - 1) - 1) / c.stride + 1;
    // Channels split evenly into groups: "grouped" has 4 inputs and 6 outputs in 2 groups, so cinG
    // = 2 and coutG = 3. Output channel 4 is in group 1 and reads input channels 2 and 3.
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
              // Input position of tap k for output l; positions outside [0, length) are the zero
              // padding and add nothing.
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
    // The reference is computed once and checked at each thread count.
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

TEST(ModelOps, Conv2dMatchesTheReference) {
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
    // Output extents without dilation: a 15 × 13 input, padded by 1 on each side, with a 3 × 3
    // kernel and stride 2 gives (15 + 2 − 3) / 2 + 1 = 8 by (13 + 2 − 3) / 2 + 1 = 7.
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
                  const std::int64_t ih = oh * c.strideH + i - c.pads[0];
                  const std::int64_t iw = ow * c.strideW + j - c.pads[2];
                  if (ih >= 0 && ih < c.x[2] && iw >= 0 && iw < c.x[3]) {
                    // co / coutG * cinG is the first input channel of the output channel's group.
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

TEST(ModelOps, LayerNormMatchesTheReference) {
  struct Case {
    Shape shape;
    std::size_t affine;  // 0: none, 1: gamma, 2: gamma and beta
    double epsilon;
  } cases[] = {{{1, 7}, 2, 1e-5},
               {{5, 1027}, 2, 1e-5},
               {{2, 3, 129}, 1, 1e-3},
               {{4}, 0, 0.5},
               {{3, 1}, 2, 1e-5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shape.back()) + " wide");
    const auto x = random(c.shape, 4);
    const auto gamma = random({c.shape.back()}, 5);
    const auto beta = random({c.shape.back()}, 6);
    const std::int64_t n = c.shape.back();
    Tensor want{c.shape, {}};
    // Each row along the last axis is normalised on its own with the population variance, dividing
    // by n rather than n − 1. The [3, 1] case has n = 1, so each value equals its mean, normalises
    // to 0, and leaves only beta.
    for (std::int64_t row = 0; row < x.count() / n; ++row) {
      double mean = 0, variance = 0;
      for (std::int64_t i = 0; i < n; ++i)
        mean += x.data[static_cast<std::size_t>(row * n + i)] / n;
      for (std::int64_t i = 0; i < n; ++i)
        variance += std::pow(x.data[static_cast<std::size_t>(row * n + i)] - mean, 2) / n;
      for (std::int64_t i = 0; i < n; ++i) {
        double v = (x.data[static_cast<std::size_t>(row * n + i)] - mean) /
                   std::sqrt(variance + c.epsilon);
        if (c.affine >= 1) v *= gamma.data[static_cast<std::size_t>(i)];
        if (c.affine == 2) v += beta.data[static_cast<std::size_t>(i)];
        want.data.push_back(v);
      }
    }
    // The affine inputs are passed only as far as the case asks: none, gamma, or gamma then beta.
    std::vector<Tensor> inputs = {x};
    if (c.affine >= 1) inputs.push_back(gamma);
    if (c.affine == 2) inputs.push_back(beta);
    atThreadCounts([&] {
      // The tolerance here is 1e-3, ten times the default.
      expectClose(run("layer_norm", inputs, {{"epsilon", c.epsilon}})[0], want, 1e-3);
    });
  }
}

TEST(ModelOps, GluHalvesTheAxisAndGatesTheFirstHalfByTheSecond) {
  struct Case {
    Shape shape;
    std::int64_t axis;
  } cases[] = {{{3, 10}, -1}, {{2, 2050, 3}, 1}, {{4, 5}, 0}, {{1, 2}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::shapeText(c.shape));
    const auto x = random(c.shape, 7);
    // A negative axis counts from the end: −1 on [3, 10] is axis 1, so the output is [3, 5] and
    // out[r, j] = x[r, j] × sigmoid(x[r, j + 5]).
    const std::size_t a = static_cast<std::size_t>(
        c.axis < 0 ? c.axis + static_cast<std::int64_t>(c.shape.size()) : c.axis);
    Shape out = c.shape;
    out[a] /= 2;
    Tensor want{out, {}};
    for (std::int64_t i = 0; i < want.count(); ++i) {
      auto index = want.unravel(i);
      const double first = x.at(index);
      // The gate is the element the same distance into the second half.
      index[a] += out[a];
      want.data.push_back(first / (1 + std::exp(-x.at(index))));
    }
    atThreadCounts([&] { expectClose(run("glu", {x}, {{"axis", c.axis}})[0], want); });
  }
}

TEST(ModelOps, ReflectPadMirrorsAboutTheEdges) {
  const Tensor line{{5}, {1, 2, 3, 4, 5}};
  // Reflection leaves the edge out: padding 1 to 5 by 2 before and 4 after gives 3, 2, then the
  // data, then 4, 3, 2, 1, eleven values in all.
  expectClose(run("pad", {line}, {{"pads", Shape{2, 4}}, {"mode", std::string("reflect")}})[0],
              Tensor{{11}, {3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1}});
  expectClose(run("pad", {ints({1, 3}, {7, 8, 9})},
                  {{"pads", Shape{0, 0, 2, 2}}, {"mode", std::string("reflect")}})[0],
              ints({1, 7}, {9, 8, 7, 8, 9, 8, 7}));
  const auto x = random({3, 4}, 8);
  Tensor want{{6, 7}, {}};
  // Maps an index past either end back inside without repeating the edge: for n = 4, −1 goes to 1
  // and 5 goes to 2 × 3 − 5 = 1.
  auto mirror = [](std::int64_t i, std::int64_t n) {
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
  };
  for (std::int64_t i = 0; i < 6; ++i) {
    for (std::int64_t j = 0; j < 7; ++j)
      want.data.push_back(x.at({mirror(i - 2, 3), mirror(j - 1, 4)}));
  }
  // pads come as before and after for each axis in order, so [3, 4] grows by 2 + 1 rows and 1 + 2
  // columns to [6, 7].
  expectClose(run("pad", {x}, {{"pads", Shape{2, 1, 1, 2}}, {"mode", std::string("reflect")}})[0],
              want);
}

TEST(ModelOps, FastPathsMatchTheReferenceOnLargerAndOddShapes) {
  atThreadCounts([] {
    // Binary ops: whole tensors, rows, columns, scalars and mixed broadcasts.
    const Shape big = {3, 37, 65};
    // The same [3, 37, 65] operand meets a full-size, row, column, per-matrix, scalar and two
    // mixed shapes; sub puts the smaller one first, so the left operand is the broadcast one.
    for (const auto& other :
         std::vector<Shape>{big, {65}, {37, 1}, {3, 1, 1}, {1}, {3, 1, 65}, {1, 37, 1}}) {
      SCOPED_TRACE("with " + platform::shapeText(other));
      const auto a = random(big, 9);
      const auto b = random(other, 10);
      expectClose(run("mul", {a, b})[0],
                  broadcastReference(a, b, [](double p, double q) { return p * q; }));
      expectClose(run("sub", {b, a})[0],
                  broadcastReference(b, a, [](double p, double q) { return p - q; }));
    }
    // An odd length of 70001 elements.
    const auto longer = random({70001}, 11);
    Tensor sig{longer.shape, {}};
    for (double v : longer.data) sig.data.push_back(1 / (1 + std::exp(-v)));
    expectClose(run("sigmoid", {longer})[0], sig);
    Tensor silu{longer.shape, {}};
    for (double v : longer.data) silu.data.push_back(v / (1 + std::exp(-v)));
    expectClose(run("silu", {longer})[0], silu);

    // Reductions over leading, middle, trailing and split axes; extents of 1 between.
    const auto x = random({3, 1, 37, 65}, 12);
    for (const auto& axes :
         std::vector<Shape>{{3}, {2}, {0}, {2, 3}, {1, 2}, {0, 2}, {0, 1, 2, 3}}) {
      SCOPED_TRACE("over " + platform::shapeText(axes));
      Shape shape = x.shape;
      // No keep_dims is passed, and the expected shape keeps each reduced axis as extent 1.
      for (auto a : axes) shape[static_cast<std::size_t>(a)] = 1;
      Tensor sum{shape,
                 std::vector<double>(static_cast<std::size_t>(Tensor{shape, {}}.count()), 0.0)};
      Tensor top{shape, std::vector<double>(sum.data.size(), -INFINITY)};
      for (std::int64_t i = 0; i < x.count(); ++i) {
        auto index = x.unravel(i);
        // Zeroing the reduced axes maps each input element to its output slot.
        for (auto a : axes) index[static_cast<std::size_t>(a)] = 0;
        const auto at = static_cast<std::size_t>(sum.ravel(index));
        sum.data[at] += x.data[static_cast<std::size_t>(i)];
        top.data[at] = std::max(top.data[at], x.data[static_cast<std::size_t>(i)]);
      }
      expectClose(run("reduce_sum", {x}, {{"axes", axes}})[0], sum);
      expectClose(run("reduce_max", {x}, {{"axes", axes}})[0], top);
    }
    // Int32 sums wrap: the second row, 2147483647 + 1 + 0, gives −2147483648, while the first row
    // sums to 6.
    expectClose(
        run("reduce_sum", {ints({2, 3}, {1, 2, 3, 2147483647, 1, 0})}, {{"axes", Shape{1}}})[0],
        ints({2, 1}, {6, -2147483648.0}));

    // Softmax over long rows and over a middle axis.
    for (const auto& [shape, axis] :
         std::vector<std::pair<Shape, std::int64_t>>{{{5, 1001}, -1}, {{3, 19, 33}, 1}}) {
      SCOPED_TRACE("softmax " + platform::shapeText(shape));
      const auto s = random(shape, 13);
      const auto a = static_cast<std::size_t>(
          axis < 0 ? axis + static_cast<std::int64_t>(shape.size()) : axis);
      Tensor want{shape, {}};
      for (std::int64_t i = 0; i < s.count(); ++i) {
        auto index = s.unravel(i);
        double total = 0;
        for (std::int64_t k = 0; k < shape[a]; ++k) {
          auto other = index;
          other[a] = k;
          total += std::exp(s.at(other));
        }
        want.data.push_back(std::exp(s.data[static_cast<std::size_t>(i)]) / total);
      }
      expectClose(run("softmax", {s}, {{"axis", axis}})[0], want);
    }

    // Transposes by rows, by tiles and element by element; slices by rows and by walk.
    const auto t = random({4, 33, 70}, 14);
    for (const auto& perm :
         std::vector<Shape>{{1, 0, 2}, {0, 2, 1}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}}) {
      SCOPED_TRACE("perm " + platform::shapeText(perm));
      Shape shape;
      for (auto p : perm) shape.push_back(t.shape[static_cast<std::size_t>(p)]);
      Tensor want{shape, {}};
      for (std::int64_t i = 0; i < want.count(); ++i) {
        const auto o = want.unravel(i);
        Shape in(3);
        // Output axis d takes input axis perm[d], so each output index is scattered back through
        // perm.
        for (std::size_t d = 0; d < 3; ++d) in[static_cast<std::size_t>(perm[d])] = o[d];
        want.data.push_back(t.at(in));
      }
      expectClose(run("transpose", {t}, {{"perm", perm}})[0], want);
    }
    // rows is the slice from [1, 5, 0] to [3, 15, 70]; every takes each third element of the last
    // axis from 1, that is 1, 4, …, 67, 23 of them.
    Tensor rows{{2, 10, 70}, {}}, every{{4, 33, 23}, {}};
    for (std::int64_t i = 0; i < rows.count(); ++i) {
      auto index = rows.unravel(i);
      index[0] += 1;
      index[1] += 5;
      rows.data.push_back(t.at(index));
    }
    for (std::int64_t i = 0; i < every.count(); ++i) {
      auto index = every.unravel(i);
      index[2] = 1 + 3 * index[2];
      every.data.push_back(t.at(index));
    }
    expectClose(run("slice", {t}, {{"begin", Shape{1, 5, 0}}, {"end", Shape{3, 15, 70}}})[0], rows);
    expectClose(
        run("slice", {t},
            {{"begin", Shape{0, 0, 1}}, {"end", Shape{4, 33, 70}}, {"step", Shape{1, 1, 3}}})[0],
        every);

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

TEST(ModelOps, LstmMatchesTheReferenceWithGatesIFGO) {
  // Two stacked layers over three steps; the gate rows are ordered input, forget, cell, output,
  // each hidden wide.
  const std::int64_t steps = 3, batch = 2, inputSize = 3, hidden = 4, layers = 2;
  // Inputs are x [steps, batch, input], then the initial h and c [layers, batch, hidden], then per
  // layer the input weights, the recurrent weights and one bias of 4 × hidden.
  std::vector<Tensor> inputs = {random({steps, batch, inputSize}, 1),
                                random({layers, batch, hidden}, 2),
                                random({layers, batch, hidden}, 3)};
  for (std::int64_t l = 0; l < layers; ++l) {
    // The first layer's input weights are input wide, the second's hidden wide, since it reads the
    // first layer's output.
    inputs.push_back(random({4 * hidden, l == 0 ? inputSize : hidden}, 10 + l));
    inputs.push_back(random({4 * hidden, hidden}, 20 + l));
    inputs.push_back(random({4 * hidden}, 30 + l));
  }
  auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
  Tensor h = inputs[1], c = inputs[2];
  Tensor y{{steps, batch, hidden}, {}};
  for (std::int64_t t = 0; t < steps; ++t) {
    for (std::int64_t l = 0; l < layers; ++l) {
      const auto& wIh = inputs[static_cast<std::size_t>(3 + 3 * l)];
      const auto& wHh = inputs[static_cast<std::size_t>(4 + 3 * l)];
      const auto& bias = inputs[static_cast<std::size_t>(5 + 3 * l)];
      // previous keeps the state from the last step for the recurrent term, while h is updated in
      // place, so layer l's input term reads layer l − 1's h already updated this step.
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
          // c = f·c + i·g and h = o·tanh(c), written back in place for this layer and batch entry.
          c.data[at] = f * c.data[at] + i * g;
          h.data[at] = o * std::tanh(c.data[at]);
        }
      }
    }
    // y collects the top layer's h at each step.
    for (std::int64_t b = 0; b < batch; ++b) {
      for (std::int64_t j = 0; j < hidden; ++j) y.data.push_back(h.at({layers - 1, b, j}));
    }
  }
  const auto got = run("lstm", inputs);
  // lstm gives three outputs: y over all steps, the final h and the final c.
  ASSERT_EQ(got.size(), 3u);
  expectClose(got[0], y);
  expectClose(got[1], h);
  expectClose(got[2], c);
}

TEST(ModelOps, ReductionsArgmaxAndSoftmaxMatchTheReference) {
  const auto x = random({2, 3, 4}, 5);
  struct Case {
    const char* op;
    Shape axes;
    bool keep;
  } cases[] = {
      {"reduce_sum", {1}, true},     {"reduce_sum", {}, true},   {"reduce_sum", {0, 1}, false},
      {"reduce_max", {0, 2}, false}, {"reduce_max", {-1}, true}, {"reduce_mean", {2, 0}, true},
      {"reduce_mean", {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " over " + std::to_string(c.axes.size()) + " axes");
    // No axes means every axis is reduced.
    std::vector<bool> reduced(3, c.axes.empty());
    for (auto a : c.axes) reduced[static_cast<std::size_t>(a < 0 ? a + 3 : a)] = true;
    Shape kept, shape;
    for (std::size_t d = 0; d < 3; ++d) {
      if (!reduced[d]) kept.push_back(x.shape[d]);
      // Reduced axes become 1 when keep is set and are dropped otherwise: axes {0, 1} without keep
      // turn [2, 3, 4] into [4], each group holding 6 values.
      if (!reduced[d] || c.keep) shape.push_back(reduced[d] ? 1 : x.shape[d]);
    }
    Tensor keptShape{kept, {}};
    std::vector<std::vector<double>> groups(static_cast<std::size_t>(keptShape.count()));
    for (std::int64_t i = 0; i < x.count(); ++i) {
      const auto index = x.unravel(i);
      Shape k;
      for (std::size_t d = 0; d < 3; ++d) {
        if (!reduced[d]) k.push_back(index[d]);
      }
      // Groups are indexed by the kept axes in row-major order, the same order as the output.
      groups[static_cast<std::size_t>(keptShape.ravel(k))].push_back(
          x.data[static_cast<std::size_t>(i)]);
    }
    Tensor want{shape, {}};
    for (const auto& group : groups) {
      double sum = 0, top = -INFINITY;
      for (double v : group) {
        sum += v;
        top = std::max(top, v);
      }
      const std::string op = c.op;
      // The mean divides the sum by the group size.
      want.data.push_back(op == "reduce_sum" ? sum : op == "reduce_max" ? top : sum / group.size());
    }
    expectClose(run(c.op, {x}, {{"axes", c.axes}, {"keep_dims", std::int64_t{c.keep}}})[0], want);
  }

  // Ties go to the first index; a NaN counts as the largest.
  const Tensor rows{{3, 4}, {1, 5, 5, 2, -1, -1, -1, -1, 0, NAN, 9, NAN}};
  expectClose(run("argmax", {rows}, {{"axis", std::int64_t{1}}})[0], ints({3, 1}, {1, 0, 1}));
  // keep_dims 0 drops the reduced axis, giving [4], where the call above keeps it and gives [3,
  // 1].
  expectClose(run("argmax", {rows}, {{"axis", std::int64_t{0}}, {"keep_dims", std::int64_t{0}}})[0],
              ints({4}, {0, 2, 2, 2}));

  // On rank 3, axis −1 is axis 2, so both a middle and the last axis are checked.
  for (std::int64_t axis : {1, -1}) {
    SCOPED_TRACE(axis);
    const std::size_t a = axis < 0 ? 2 : 1;
    Tensor want{x.shape, std::vector<double>(x.data.size())};
    for (std::int64_t i = 0; i < x.count(); ++i) {
      auto index = x.unravel(i);
      double sum = 0;
      for (std::int64_t k = 0; k < x.shape[a]; ++k) {
        index[a] = k;
        sum += std::exp(x.at(index));
      }
      want.data[static_cast<std::size_t>(i)] = std::exp(x.data[static_cast<std::size_t>(i)]) / sum;
    }
    expectClose(run("softmax", {x}, {{"axis", axis}})[0], want);
  }
}

TEST(ModelOps, DataMovementMatchesTheReference) {
  const auto x = random({2, 3, 4}, 7);
  auto permuted = [&](const Shape& perm) {
    Tensor out{
        {x.shape[static_cast<std::size_t>(perm[0])], x.shape[static_cast<std::size_t>(perm[1])],
         x.shape[static_cast<std::size_t>(perm[2])]},
        {}};
    for (std::int64_t i = 0; i < out.count(); ++i) {
      const auto o = out.unravel(i);
      Shape in(3);
      for (std::size_t d = 0; d < 3; ++d) in[static_cast<std::size_t>(perm[d])] = o[d];
      out.data.push_back(x.at(in));
    }
    return out;
  };
  expectClose(run("transpose", {x}, {{"perm", Shape{2, 0, 1}}})[0], permuted({2, 0, 1}));
  expectClose(run("transpose", {x}, {{"perm", Shape{1, 2, 0}}})[0], permuted({1, 2, 0}));
  // The −1 extent is inferred: 24 elements over 4 rows gives 6, with the data in the same order.
  expectClose(run("reshape", {x}, {{"shape", Shape{4, -1}}})[0], Tensor{{4, 6}, x.data});

  // Slice with a negative begin, an end past the extent and a step.
  Tensor sliced{{1, 2, 2}, {}};
  for (std::int64_t j : {0, 2}) {
    for (std::int64_t k : {1, 3}) sliced.data.push_back(x.at({1, j, k}));
  }
  expectClose(
      run("slice", {x},
          {{"begin", Shape{-1, 0, 1}}, {"end", Shape{2, 99, 4}}, {"step", Shape{1, 2, 2}}})[0],
      sliced);

  const auto y = random({2, 1, 4}, 8);
  // Concatenating [2, 3, 4] and [2, 1, 4] on axis 1 gives [2, 4, 4], with y's row last.
  Tensor joined{{2, 4, 4}, {}};
  for (std::int64_t a = 0; a < 2; ++a) {
    for (std::int64_t j = 0; j < 4; ++j) {
      for (std::int64_t k = 0; k < 4; ++k)
        joined.data.push_back(j < 3 ? x.at({a, j, k}) : y.at({a, 0, k}));
    }
  }
  expectClose(run("concat", {x, y}, {{"axis", std::int64_t{1}}})[0], joined);

  // pads [0, 0, 2, 1, 0, 1] grow axis 1 from 3 to 6 (2 before, 1 after) and axis 2 from 4 to 5,
  // the new cells holding −3.
  Tensor padded{{2, 6, 5}, {}};
  for (std::int64_t a = 0; a < 2; ++a) {
    for (std::int64_t j = 0; j < 6; ++j) {
      for (std::int64_t k = 0; k < 5; ++k) {
        const bool inside = j >= 2 && j < 5 && k < 4;
        padded.data.push_back(inside ? x.at({a, j - 2, k}) : -3.0);
      }
    }
  }
  expectClose(run("pad", {x}, {{"pads", Shape{0, 0, 2, 1, 0, 1}}, {"value", -3.0}})[0], padded);

  // Gather along axis 1 with a [2, 2] index tensor, and take by linear index.
  const auto indices = ints({2, 2}, {2, 0, 1, 2});
  // Gathering on axis 1 with [2, 2] indices puts the index shape in place of that axis: [2, 3, 4]
  // becomes [2, 2, 2, 4].
  Tensor gathered{{2, 2, 2, 4}, {}};
  for (std::int64_t a = 0; a < 2; ++a) {
    for (std::int64_t i = 0; i < 4; ++i) {
      for (std::int64_t k = 0; k < 4; ++k) {
        gathered.data.push_back(
            x.at({a, static_cast<std::int64_t>(indices.data[static_cast<std::size_t>(i)]), k}));
      }
    }
  }
  expectClose(run("gather", {x, indices}, {{"axis", std::int64_t{1}}})[0], gathered);
  // take reads by flat index into all 24 elements, 23 being the last.
  expectClose(run("take", {x, ints({3}, {23, 0, 5})})[0],
              Tensor{{3}, {x.data[23], x.data[0], x.data[5]}});
  expectClose(run("identity", {x})[0], x);
}

TEST(ModelOps, CastRoundsTowardZeroSaturatesAndKeepsHalfPrecision) {
  const Tensor x{{7}, {2.7, -2.7, 1e10, -1e10, NAN, 0.5, 65504}};
  // Toward zero and saturating: 2.7 goes to 2, −2.7 to −2, 1e10 and −1e10 to the Int32 limits, and
  // NaN and 0.5 to 0.
  expectClose(run("cast", {x}, {{"dtype", std::int64_t{4}}})[0],
              ints({7}, {2, -2, 2147483647, -2147483648.0, 0, 0, 65504}));
  // Code 2 gives Float16: 0.5 and 65504, the largest finite half, come through exactly, and 1e10
  // overflows to infinity.
  const auto half = run("cast", {x}, {{"dtype", std::int64_t{2}}})[0];
  EXPECT_EQ(half.type, DT::float16);
  EXPECT_EQ(half.data[5], 0.5);
  EXPECT_EQ(half.data[6], 65504);
  EXPECT_TRUE(std::isinf(half.data[2]));
  // Int32 cast back to floating point keeps −3 and 7.
  expectClose(run("cast", {ints({2}, {-3, 7})}, {{"dtype", std::int64_t{1}}})[0],
              Tensor{{2}, {-3, 7}});
}

// Each failure depends on the input values, so it is raised by the prediction and its whole
// message is compared; an index of −1 is refused, not counted from the end.
TEST(ModelOps, DataDependentFailuresFailThePrediction) {
  struct Case {
    const char* op;
    std::vector<Tensor> inputs;
    const char* message;
  } cases[] = {
      {"gather", {random({4, 2}, 1), ints({2}, {1, 4})}, "gather: index 4 is out of range [0, 4)"},
      {"gather", {random({4, 2}, 1), ints({1}, {-1})}, "gather: index -1 is out of range [0, 4)"},
      {"take", {random({4}, 1), ints({1}, {9})}, "take: index 9 is out of range [0, 4)"},
      {"floor_div", {ints({2}, {1, 2}), ints({2}, {1, 0})}, "floor_div: division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run(c.op, c.inputs);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.localizedDescription(), c.message);
    }
  }
}

// The failure injection op is the test builds' own: the runtime refuses a file that names
// it, until a test build registers it. (This program registers it only here.)
TEST(ModelOps, TheTestOpIsKnownOnlyWhereItIsRegistered) {
  // The builder makes an ordinary identity op; the file is then decoded, the op renamed to the
  // test op with a call attribute, and encoded again.
  ModelBuilder b;
  b.output("y", b.identity(b.input("x", DT::float32, {2})));
  const auto built = b.serialize();
  // The bytes from blobAreaOffset on are copied into blobArea so that encode writes the same
  // constant data back.
  auto file = platform::ModelFile::decode(built.data(), built.size());
  file.blobArea.assign(built.begin() + static_cast<std::ptrdiff_t>(file.blobAreaOffset),
                       built.end());
  file.ops[0].name = "fail_on_call";
  file.ops[0].attributes["call"] = std::int64_t{1};
  const auto bytes = file.encode();
  // The size is rounded up to a multiple of 64 for aligned_alloc: (n + 63) / 64 * 64 turns 100
  // bytes into 128 and leaves 128 as 128.
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  std::memcpy(block.get(), bytes.data(), bytes.size());
  // The same bytes are loaded before and after registration, so only the registration differs.
  auto load = [&] {
    return platform::ModelInterpreter::fromBytes(block.get(), bytes.size(), block);
  };
  try {
    load();
    ADD_FAILURE() << "the runtime loaded a model naming the test op";
  } catch (const platform::Error& e) {
    EXPECT_NE(e.localizedDescription().find("not an operation this runtime knows"),
              std::string::npos)
        << e.localizedDescription();
  }
  platform::registerTestOps();
  // After registration the same load succeeds.
  MLModel model(load(), platform::MLModelConfiguration{});
  MLDictionaryFeatureProvider inputs(
      {{"x", MLFeatureValue::withMultiArray(makeArray({2}, {1, 2}))}});
  // With call set to 1, the first prediction is expected to throw.
  EXPECT_THROW(model.prediction(inputs), platform::Error);
}

}  // namespace
