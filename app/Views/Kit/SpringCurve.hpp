#pragma once
// A damped spring in closed form: where a value moving from `from` towards `to` with an
// initial velocity is after t seconds, for a spring given by its response (the period of
// the undamped oscillation) and damping fraction. Used by AnimatedValue; a regular value.
// Thread safety: a value; safe everywhere.

#include "app/Theme/Theme.hpp"

namespace dictello::Kit {

class SpringCurve {
 public:
  // The displacement and velocity below which a spring counts as at rest, in the
  // value's own unit (an opacity, a length in points).
  static constexpr double kRestTolerance = 1e-3;

  SpringCurve(Theme::Spring spring, double from, double to, double initialVelocity = 0.0);

  double position(double t) const;
  double velocity(double t) const;
  // The first time after which the value stays within `tolerance` of the target and its
  // speed below `tolerance` per second × (2π / response).
  double settleTime(double tolerance = kRestTolerance) const;
  double target() const { return to_; }

 private:
  double to_;
  double omega0_;  // natural angular frequency, rad/s
  double zeta_;    // damping fraction
  double a_;       // displacement at t = 0
  double v0_;      // velocity at t = 0
};

}  // namespace dictello::Kit
