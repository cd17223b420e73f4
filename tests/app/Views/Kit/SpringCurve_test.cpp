/*
 * Tests SpringCurve, which moves a value from a start to a target along a damped spring, with
 * position(t) and velocity(t) at t seconds and settleTime() after which it stays near the target.
 * The theme's spring is checked against a table of fractions of the way, then for scaling,
 * reversal, slope and the at-rest case.
 */
#include "app/Views/Kit/SpringCurve.hpp"

#include "app/Theme/Theme.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace dictello::Kit {
namespace {

TEST(SpringCurve, CoversTheWayFromRestAsTheThemeSpringDoes) {
  const SpringCurve curve(Theme::spring, 0.0, 1.0);
  struct Case {
    double t, fraction;
  } cases[] = {{0.0, 0.0}, {0.05, 0.198}, {0.1, 0.509}, {0.2, 0.895}, {0.3, 0.996}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_NEAR(curve.position(c.t), c.fraction, 5e-4);
  }
  // A slight overshoot (0.63 %) near 0.38 s, then rest.
  EXPECT_NEAR(curve.position(0.38), 1.0063, 2e-4);
  EXPECT_NEAR(curve.settleTime(), 0.565, 2e-3);
  for (double t = curve.settleTime(); t < 2.0; t += 0.01) EXPECT_NEAR(curve.position(t), 1.0, 1e-3);
}

TEST(SpringCurve, ScalesWithTheDistanceAndRunsBackwards) {
  const SpringCurve down(Theme::spring, 0.9, 0.3);
  // Going down from 0.9 to 0.3 covers −0.6, so at 0.1 s it sits at 0.9 − 0.6 × 0.509 ≈ 0.595; it
  // starts exactly at 0.9 with no speed.
  EXPECT_NEAR(down.position(0.1), 0.9 - 0.6 * 0.509, 5e-4);
  EXPECT_DOUBLE_EQ(down.position(0.0), 0.9);
  EXPECT_DOUBLE_EQ(down.velocity(0.0), 0.0);
}

TEST(SpringCurve, VelocityIsTheSlopeOfThePosition) {
  for (double damping : {0.5, 0.85, 1.0, 1.6}) {
    SCOPED_TRACE(damping);
    // The fourth argument is a starting velocity, read back exactly by velocity(0.0) below.
    const SpringCurve curve({0.4, damping, 0}, 2.0, -1.0, 7.0);
    EXPECT_DOUBLE_EQ(curve.position(0.0), 2.0);
    EXPECT_DOUBLE_EQ(curve.velocity(0.0), 7.0);
    for (double t : {0.01, 0.07, 0.2, 0.5}) {
      const double h = 1e-6;
      // Central difference with h = 1e-6; the tolerance grows with the slope, so a steep early
      // slope is not held to a fixed absolute bound.
      const double slope = (curve.position(t + h) - curve.position(t - h)) / (2 * h);
      EXPECT_NEAR(curve.velocity(t), slope, 1e-4 * (1 + std::fabs(slope)));
    }
    EXPECT_NEAR(curve.position(curve.settleTime()), -1.0, 1e-3);
  }
}

TEST(SpringCurve, AtRestAlreadySettlesAtOnce) {
  EXPECT_EQ(SpringCurve(Theme::spring, 1.0, 1.0).settleTime(), 0.0);
}

}  // namespace
}  // namespace dictello::Kit
