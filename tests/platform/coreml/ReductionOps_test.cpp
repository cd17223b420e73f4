// The reductions, argmax, softmax and layer normalisation (ReductionOps.cpp) against a naive
// reference written with explicit multi-indices and double precision.

#include "tests/platform/coreml/OpReference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace coremltest;

// Normalises each row over the last axis with the population variance (dividing by n), then scales
// by gamma and shifts by beta per column, so the op is given one, two or three inputs as `affine`
// says.
TEST(ReductionOps, LayerNormMatchesTheReference) {
  struct Case {
    Shape shape;
    std::size_t affine;  // 0: none, 1: gamma, 2: gamma and beta
    double epsilon;
  } cases[] = {{{1, 7}, 2, 1e-5},
               {{5, 1027}, 2, 1e-5},
               {{2, 3, 129}, 1, 1e-3},
               {{4}, 0, 0.5},
               {{3, 1}, 2, 1e-5}};
  // In {3, 1} each row is one element equal to its own mean, so the normalised value is 0 and the
  // output is beta alone; in {4}, an epsilon of 0.5 weighs heavily against a small variance.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shape.back()) + " wide");
    const auto x = random(c.shape, 4);
    const auto gamma = random({c.shape.back()}, 5);
    const auto beta = random({c.shape.back()}, 6);
    const std::int64_t n = c.shape.back();
    Tensor want{c.shape, {}};
    // Rows are all the leading axes taken together: {2, 3, 129} gives 6 rows of 129.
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
    // The order x, gamma, beta is what makes them in0, in1 and in2 in run.
    std::vector<Tensor> inputs = {x};
    if (c.affine >= 1) inputs.push_back(gamma);
    if (c.affine == 2) inputs.push_back(beta);
    atThreadCounts([&] {
      expectClose(run("layer_norm", inputs, {{"epsilon", c.epsilon}})[0], want, 1e-3);
    });
  }
}

// Each case is checked on one thread and on three, with shapes too large or too odd for a single
// tile or split.
TEST(ReductionOps, FastPathsMatchTheReferenceOnLargerAndOddShapes) {
  atThreadCounts([] {
    // Reductions over leading, middle, trailing and split axes; extents of 1 between.
    const auto x = random({3, 1, 37, 65}, 12);
    for (const auto& axes :
         std::vector<Shape>{{3}, {2}, {0}, {2, 3}, {1, 2}, {0, 2}, {0, 1, 2, 3}}) {
      SCOPED_TRACE("over " + platform::shapeText(axes));
      Shape shape = x.shape;
      // Reduced axes stay as extents of 1: axes {0, 2} on {3, 1, 37, 65} give {1, 1, 1, 65}.
      for (auto a : axes) shape[static_cast<std::size_t>(a)] = 1;
      Tensor sum{shape,
                 std::vector<double>(static_cast<std::size_t>(Tensor{shape, {}}.count()), 0.0)};
      Tensor top{shape, std::vector<double>(sum.data.size(), -INFINITY)};
      // Zeroing the reduced axes of an element's index gives its output slot, where both the sum
      // and the maximum gather it.
      for (std::int64_t i = 0; i < x.count(); ++i) {
        auto index = x.unravel(i);
        for (auto a : axes) index[static_cast<std::size_t>(a)] = 0;
        const auto at = static_cast<std::size_t>(sum.ravel(index));
        sum.data[at] += x.data[static_cast<std::size_t>(i)];
        top.data[at] = std::max(top.data[at], x.data[static_cast<std::size_t>(i)]);
      }
      expectClose(run("reduce_sum", {x}, {{"axes", axes}})[0], sum);
      expectClose(run("reduce_max", {x}, {{"axes", axes}})[0], top);
    }
    // The int32 sum wraps: 2147483647 + 1 + 0 gives -2147483648, while the first row gives 6.
    expectClose(
        run("reduce_sum", {ints({2, 3}, {1, 2, 3, 2147483647, 1, 0})}, {{"axes", Shape{1}}})[0],
        ints({2, 1}, {6, -2147483648.0}));

    // Softmax over long rows and over a middle axis.
    for (const auto& [shape, axis] :
         std::vector<std::pair<Shape, std::int64_t>>{{{5, 1001}, -1}, {{3, 19, 33}, 1}}) {
      SCOPED_TRACE("softmax " + platform::shapeText(shape));
      const auto s = random(shape, 13);
      // A negative axis counts from the end: -1 on rank 2 is axis 1.
      const auto a = static_cast<std::size_t>(
          axis < 0 ? axis + static_cast<std::int64_t>(shape.size()) : axis);
      Tensor want{shape, {}};
      for (std::int64_t i = 0; i < s.count(); ++i) {
        auto index = s.unravel(i);
        double total = 0;
        // The denominator is summed again for every element; a plain double exp is enough for
        // values from randomValues.
        for (std::int64_t k = 0; k < shape[a]; ++k) {
          auto other = index;
          other[a] = k;
          total += std::exp(s.at(other));
        }
        want.data.push_back(std::exp(s.data[static_cast<std::size_t>(i)]) / total);
      }
      expectClose(run("softmax", {s}, {{"axis", axis}})[0], want);
    }
  });
}

TEST(ReductionOps, ReductionsArgmaxAndSoftmaxMatchTheReference) {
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
    // An empty list of axes reduces every axis, so every entry of `reduced` starts out true.
    std::vector<bool> reduced(3, c.axes.empty());
    for (auto a : c.axes) reduced[static_cast<std::size_t>(a < 0 ? a + 3 : a)] = true;
    Shape kept, shape;
    for (std::size_t d = 0; d < 3; ++d) {
      if (!reduced[d]) kept.push_back(x.shape[d]);
      // With keep_dims a reduced axis stays as 1, and without it the axis is dropped: axes {0, 1}
      // without keep on {2, 3, 4} give {4}.
      if (!reduced[d] || c.keep) shape.push_back(reduced[d] ? 1 : x.shape[d]);
    }
    Tensor keptShape{kept, {}};
    // Groups are indexed by ravelling the kept axes, so they come out in the row-major order of
    // the output, whether or not the axes of 1 are kept.
    std::vector<std::vector<double>> groups(static_cast<std::size_t>(keptShape.count()));
    for (std::int64_t i = 0; i < x.count(); ++i) {
      const auto index = x.unravel(i);
      Shape k;
      for (std::size_t d = 0; d < 3; ++d) {
        if (!reduced[d]) k.push_back(index[d]);
      }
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
      // The mean divides the group's sum by its size, as the op is expected to.
      want.data.push_back(op == "reduce_sum" ? sum : op == "reduce_max" ? top : sum / group.size());
    }
    expectClose(run(c.op, {x}, {{"axes", c.axes}, {"keep_dims", std::int64_t{c.keep}}})[0], want);
  }

  // Ties go to the first index; a NaN counts as the largest.
  const Tensor rows{{3, 4}, {1, 5, 5, 2, -1, -1, -1, -1, 0, NAN, 9, NAN}};
  // Row 0 {1, 5, 5, 2} gives 1, the first of the tie; row 1, all -1, gives 0; row 2 {0, NaN, 9,
  // NaN} gives 1, the first NaN.
  expectClose(run("argmax", {rows}, {{"axis", std::int64_t{1}}})[0], ints({3, 1}, {1, 0, 1}));
  // Down the columns, {1, -1, 0} gives 0; {5, -1, NaN} and {2, -1, NaN} give their NaN at 2; {5,
  // -1, 9} gives 2.
  expectClose(run("argmax", {rows}, {{"axis", std::int64_t{0}}, {"keep_dims", std::int64_t{0}}})[0],
              ints({4}, {0, 2, 2, 2}));

  for (std::int64_t axis : {1, -1}) {
    SCOPED_TRACE(axis);
    // Axis 1 is dimension 1, while -1 on rank 3 is dimension 2, so the two passes test different
    // axes.
    const std::size_t a = axis < 0 ? 2 : 1;
    Tensor want{x.shape, std::vector<double>(x.data.size())};
    for (std::int64_t i = 0; i < x.count(); ++i) {
      auto index = x.unravel(i);
      double sum = 0;
      for (std::int64_t k = 0; k < x.shape[a]; ++k) {
        // The index is overwritten in place, while the element's own value is read by its flat
        // position i.
        index[a] = k;
        sum += std::exp(x.at(index));
      }
      want.data[static_cast<std::size_t>(i)] = std::exp(x.data[static_cast<std::size_t>(i)]) / sum;
    }
    expectClose(run("softmax", {x}, {{"axis", axis}})[0], want);
  }
}

}  // namespace
