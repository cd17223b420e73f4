// The vectorising element functions against the C library, over their whole range and at
// its edges.

#include "platform/coreml/compute/VectorMath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace vm = platform::vectormath;

TEST(VectorMath, ExpIsWithinTwoUnitsInTheLastPlaceOverItsRange) {
  double worst = 0;
  for (float x = -87.3f; x < 88.0f; x += 0.0137f) {
    const double want = std::exp(static_cast<double>(x));
    worst = std::max(worst, std::fabs(vm::exp(x) - want) / want);
  }
  EXPECT_LT(worst, 2 * std::numeric_limits<float>::epsilon());
  EXPECT_EQ(vm::exp(0.0f), 1.0f);
}

// Each case gives a band rather than an exact value. Inputs far below the range, minus infinity
// included, must give a tiny positive float rather than zero. Inputs far above it, infinity
// included, must give a large finite float rather than infinity.
TEST(VectorMath, ExpSaturatesOutsideItsRangeAndKeepsNaN) {
  struct Case {
    float x;
    float low, high;  // the result lies in [low, high]
  } cases[] = {
      {-100.0f, 1e-38f, 1.3e-38f},
      {-std::numeric_limits<float>::infinity(), 1e-38f, 1.3e-38f},
      {100.0f, 1.6e38f, 1.7e38f},
      {std::numeric_limits<float>::infinity(), 1.6e38f, 1.7e38f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const float got = vm::exp(c.x);
    EXPECT_GE(got, c.low);
    EXPECT_LE(got, c.high);
  }
  // NaN must pass through exp and silu rather than be pulled into a saturated band. sigmoid(-200)
  // is only bounded from above, so it need not be exactly zero.
  EXPECT_TRUE(std::isnan(vm::exp(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(vm::silu(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(vm::sigmoid(-200.0f) < 1e-37f, true);
  EXPECT_EQ(vm::sigmoid(200.0f), 1.0f);
}

// The bound its header states: never more than 1.79e-7 from tanh, and that much at the float
// where a sweep of every float found the largest error (-0x1.f6fd5p+1, about -3.9296).
TEST(VectorMath, TanhIsWithinItsStatedBoundAndSaturates) {
  // Absolute error, not relative, because tanh crosses zero, where a relative error would blow up.
  double worst = 0;
  const auto measure = [&](float x) {
    worst = std::max(worst, std::fabs(vm::tanh(x) - std::tanh(static_cast<double>(x))));
  };
  // The coarse sweep takes about 17,500 points.
  for (float x = -12.0f; x < 12.0f; x += 0.00137f) measure(x);
  // Walks every float within 2^-12 on either side of the known worst point. nextafter toward zero
  // moves these negative values upward. Near 3.93 a float step is 2^-22, so this covers 2^-11 /
  // 2^-22 = 2048 floats.
  for (float x = -0x1.f6fd5p+1f - 0x1p-12f; x < -0x1.f6fd5p+1f + 0x1p-12f;
       x = std::nextafter(x, 0.0f))
    measure(x);
  // The upper bound is the stated one. The lower bound proves that the sweep actually reached the
  // worst float, so the stated bound is tight.
  EXPECT_LE(worst, 1.79e-7);
  EXPECT_GE(worst, 1.78e-7);
  const float inf = std::numeric_limits<float>::infinity();
  // Tiny arguments must come back unchanged, and ±20 and ±infinity must saturate to exactly ±1.
  const float cases[][2] = {{0.0f, 0.0f},    {1e-20f, 1e-20f}, {-1e-5f, -1e-5f}, {20.0f, 1.0f},
                            {-20.0f, -1.0f}, {inf, 1.0f},      {-inf, -1.0f}};
  for (const auto& c : cases) EXPECT_EQ(vm::tanh(c[0]), c[1]) << c[0];
  EXPECT_TRUE(std::isnan(vm::tanh(std::numeric_limits<float>::quiet_NaN())));
}

// Lengths on both sides of 8, plus a long one, so that each row function runs both its bulk loop
// and any leftover tail.
TEST(VectorMath, RowsMatchTheElementFunctionsAtEveryLength) {
  for (std::int64_t n : {1, 7, 8, 9, 31, 1000}) {
    SCOPED_TRACE(n);
    std::vector<float> x(static_cast<std::size_t>(n)), y(x.size()), z(x.size());
    for (std::int64_t i = 0; i < n; ++i)
      x[static_cast<std::size_t>(i)] = std::sin(0.7f * static_cast<float>(i)) * 9.0f;
    vm::siluRow(x.data(), y.data(), n);
    vm::sigmoidRow(x.data(), z.data(), n);
    float top = x[0];
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(y[at], vm::silu(x[at]));
      EXPECT_EQ(z[at], vm::sigmoid(x[at]));
      top = std::max(top, x[at]);
    }
    EXPECT_EQ(vm::maxRow(x.data(), n), top);
    // The row holds exp(x - top) and the sum comes back as a double. With top as the maximum,
    // every exponent is at most 0.
    const double sum = vm::expRow(x.data(), top, y.data(), n);
    double want = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(y[at], vm::exp(x[at] - top));
      want += y[at];
    }
    // The sum uses a relative tolerance of 1e-12 because the row may add in an order different
    // from this loop.
    EXPECT_NEAR(sum, want, 1e-12 * want);
    // z still holds the sigmoid row, so the second operand here lies in (0, 1).
    vm::gluRow(x.data(), z.data(), y.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(y[at], x[at] / (1.0f + vm::exp(-z[at])));
    }
    // The gates of n cells, and their states, from the same values.
    std::vector<float> gates(4 * x.size()), c(x.size()), h(x.size());
    // Four blocks of n gate values, block g at offset g*n. The index i*7 mod n spreads the inputs
    // so that the blocks differ.
    for (std::size_t i = 0; i < gates.size(); ++i) gates[i] = 0.37f * x[(i * 7) % x.size()];
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = 0.5f * x[c.size() - 1 - i];
    // lstmCellRow overwrites c in place, so the old states are kept for the expected values.
    const auto c0 = c;
    vm::lstmCellRow(gates.data(), c.data(), h.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const auto g = [&](std::int64_t gate) {
        return gates[static_cast<std::size_t>(gate * n + i)];
      };
      // The new state is sigmoid(gate 1) times the old state plus sigmoid(gate 0) times tanh(gate
      // 2). The output is sigmoid(gate 3) times tanh of the new state. Both must match bit for
      // bit.
      const float next = vm::sigmoid(g(1)) * c0[at] + vm::sigmoid(g(0)) * vm::tanh(g(2));
      EXPECT_EQ(c[at], next);
      EXPECT_EQ(h[at], vm::sigmoid(g(3)) * vm::tanh(next));
    }
  }
}

}  // namespace
