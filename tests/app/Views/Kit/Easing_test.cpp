/*
 * Checks CubicBezier's stock curves at known points, at and beyond their ends, and against each
 * other. valueAt clamps progress outside 0 to 1, maps NaN to 0, returns the ends exactly and never
 * falls as progress rises.
 */
#include "app/Views/Kit/Easing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dictello::Kit {
namespace {

TEST(CubicBezier, StandardCurvesAtKnownPoints) {
  struct Case {
    const char* name;
    CubicBezier curve;
    double progress, value;
  } cases[] = {
      {"linear half", CubicBezier::linear(), 0.5, 0.5},
      {"ease-in-out is symmetric", CubicBezier::easeInOut(), 0.5, 0.5},
      {"ease-in-out quarter", CubicBezier::easeInOut(), 0.25, 0.129161},
      {"ease-out half", CubicBezier::easeOut(), 0.5, 0.685},
      {"ease-in half", CubicBezier::easeIn(), 0.5, 0.315},
      {"ease-in quarter", CubicBezier::easeIn(), 0.25, 0.093465},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.curve.valueAt(c.progress), c.value, 2e-3);
  }
}

TEST(CubicBezier, EndsAreExactAndOutsideIsClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (CubicBezier curve :
       {CubicBezier::easeIn(), CubicBezier::easeOut(), CubicBezier::easeInOut()}) {
    EXPECT_EQ(curve.valueAt(0.0), 0.0);
    EXPECT_EQ(curve.valueAt(1.0), 1.0);
    EXPECT_EQ(curve.valueAt(-3.0), 0.0);
    EXPECT_EQ(curve.valueAt(4.0), 1.0);
    EXPECT_EQ(curve.valueAt(nan), 0.0);
    // Walking from 0.01 to 1.00 starting at 0, each value must be at least the one before.
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
      const double v = curve.valueAt(i / 100.0);
      EXPECT_GE(v, last);
      last = v;
    }
  }
}

TEST(CubicBezier, EaseOutAndEaseInMirrorEachOther) {
  // easeOut at p equals 1 minus easeIn at 1 − p; at 0.5 that is 0.685 = 1 − 0.315, matching the
  // table above.
  for (double p : {0.1, 0.3, 0.6, 0.9})
    EXPECT_NEAR(CubicBezier::easeOut().valueAt(p), 1.0 - CubicBezier::easeIn().valueAt(1.0 - p),
                1e-9);
}

}  // namespace
}  // namespace dictello::Kit
