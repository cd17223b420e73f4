// The element-wise operations (ElementwiseOps.cpp) against a naive reference written with
// explicit multi-indices and double precision.

#include "tests/platform/coreml/OpReference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace coremltest;

// Reference for floor_div, rounding toward negative infinity: -7 / 2 gives -4, and 7 / -2 gives
// -4.
double floorDivide(double a, double b) {
  return std::floor(a / b);
}
// Reference for ceil_div, rounding toward positive infinity: -7 / 2 gives -3, and 7 / 2 gives 4.
double ceilDivide(double a, double b) {
  return std::ceil(a / b);
}

// Shapes broadcast from the trailing axis, so {2, 1, 3} with {4, 1} gives {2, 4, 3}. Integer add
// is expected to wrap: 2147483647 + 1 gives 2147483648 - 4294967296 = -2147483648.
TEST(ElementwiseOps, BinaryOpsBroadcastLikeTheReference) {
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
    expectClose(run(c.op, {c.a, c.b})[0], want);
  }
}

TEST(ElementwiseOps, UnaryOpsMatchTheReference) {
  const Tensor x{{2, 4}, {-2.5, -1, -0.25, 0, 0.25, 0.5, 1, 3}};
  // log and sqrt are checked on this strictly positive input only.
  const Tensor positive{{4}, {0.01, 0.5, 1, 7}};
  struct Case {
    const char* op;
    // Held by reference; x and positive outlive cases.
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
  // The integer abs and clamp are expected to give integer results, with the clamp's bounds given
  // as int64 attributes.
  expectClose(run("abs", {ints({3}, {-4, 0, 9})})[0], ints({3}, {4, 0, 9}));
  expectClose(run("clamp", {ints({3}, {-4, 2, 9})},
                  {{"min", std::int64_t{0}}, {"max", std::int64_t{5}}})[0],
              ints({3}, {0, 2, 5}));
}

// The output keeps every axis but halves `axis`. Element i of the first half is multiplied by the
// sigmoid of element i of the second half.
TEST(ElementwiseOps, GluHalvesTheAxisAndGatesTheFirstHalfByTheSecond) {
  struct Case {
    Shape shape;
    std::int64_t axis;
  } cases[] = {{{3, 10}, -1}, {{2, 2050, 3}, 1}, {{4, 5}, 0}, {{1, 2}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::shapeText(c.shape));
    const auto x = random(c.shape, 7);
    // Turns a negative axis into its position; for example, -1 on rank 2 is 1.
    const std::size_t a = static_cast<std::size_t>(
        c.axis < 0 ? c.axis + static_cast<std::int64_t>(c.shape.size()) : c.axis);
    Shape out = c.shape;
    out[a] /= 2;
    Tensor want{out, {}};
    for (std::int64_t i = 0; i < want.count(); ++i) {
      auto index = want.unravel(i);
      const double first = x.at(index);
      // Moves to the matching element of the second half, out[a] further along the axis.
      index[a] += out[a];
      want.data.push_back(first / (1 + std::exp(-x.at(index))));
    }
    atThreadCounts([&] { expectClose(run("glu", {x}, {{"axis", c.axis}})[0], want); });
  }
}

TEST(ElementwiseOps, FastPathsMatchTheReferenceOnLargerAndOddShapes) {
  atThreadCounts([] {
    // Binary ops: whole tensors, rows, columns, scalars and mixed broadcasts.
    const Shape big = {3, 37, 65};
    // Each shape broadcasts against {3, 37, 65} in a different way: the equal shape, a trailing
    // row, a column, one value per leading slice, a scalar, and mixed ones.
    for (const auto& other :
         std::vector<Shape>{big, {65}, {37, 1}, {3, 1, 1}, {1}, {3, 1, 65}, {1, 37, 1}}) {
      SCOPED_TRACE("with " + platform::shapeText(other));
      const auto a = random(big, 9);
      const auto b = random(other, 10);
      expectClose(run("mul", {a, b})[0],
                  broadcastReference(a, b, [](double p, double q) { return p * q; }));
      // Swapping the operands puts the broadcast tensor on the left as well.
      expectClose(run("sub", {b, a})[0],
                  broadcastReference(b, a, [](double p, double q) { return p - q; }));
    }
    // An odd length of 70001 elements leaves a remainder for any even chunk size.
    const auto longer = random({70001}, 11);
    Tensor sig{longer.shape, {}};
    for (double v : longer.data) sig.data.push_back(1 / (1 + std::exp(-v)));
    expectClose(run("sigmoid", {longer})[0], sig);
    Tensor silu{longer.shape, {}};
    for (double v : longer.data) silu.data.push_back(v / (1 + std::exp(-v)));
    expectClose(run("silu", {longer})[0], silu);
  });
}

// An integer division by zero is expected to fail the run with this message rather than give a
// value.
TEST(ElementwiseOps, DataDependentFailuresFailThePrediction) {
  struct Case {
    const char* op;
    std::vector<Tensor> inputs;
    const char* message;
  } cases[] = {
      {"floor_div", {ints({2}, {1, 2}), ints({2}, {1, 0})}, "floor_div: division by zero"},
  };
  for (const auto& c : cases) expectRunFails(c.op, c.inputs, c.message);
}

}  // namespace
