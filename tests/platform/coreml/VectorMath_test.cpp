// The vectorising element functions against the C library, over their whole range and at
// its edges.

#include "platform/coreml/VectorMath.hpp"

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
  EXPECT_TRUE(std::isnan(vm::exp(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(vm::silu(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(vm::sigmoid(-200.0f) < 1e-37f, true);
  EXPECT_EQ(vm::sigmoid(200.0f), 1.0f);
}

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
    const double sum = vm::expRow(x.data(), top, y.data(), n);
    double want = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(y[at], vm::exp(x[at] - top));
      want += y[at];
    }
    EXPECT_NEAR(sum, want, 1e-12 * want);
    vm::gluRow(x.data(), z.data(), y.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(y[at], x[at] / (1.0f + vm::exp(-z[at])));
    }
  }
}

}  // namespace
