/*
 * Evaluates a damped spring in closed form, choosing the under-damped, critical or over-damped
 * solution by the damping fraction. In each branch, velocity is the time derivative of position,
 * and settleTime uses both. Only a damping of exactly 1 takes the critical branch.
 */
#include "app/Views/Kit/SpringCurve.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dictello::Kit {

// The response is held at 1 ms or more so that ω0 stays finite; a response of 0.5 s gives ω0 = 4π
// ≈ 12.57 rad/s. A non-finite initial velocity counts as 0.
SpringCurve::SpringCurve(Theme::Spring spring, double from, double to, double initialVelocity)
    : to_(to),
      omega0_(2.0 * std::numbers::pi / std::max(spring.response, 1e-3)),
      zeta_(std::max(spring.dampingFraction, 0.0)),
      a_(from - to),
      v0_(std::isfinite(initialVelocity) ? initialVelocity : 0.0) {}

// d(t) = x(t) - to solves d'' + 2ζω0 d' + ω0² d = 0 with d(0) = a, d'(0) = v0.
double SpringCurve::position(double t) const {
  if (t <= 0.0) return to_ + a_;
  const double decay = zeta_ * omega0_;
  if (zeta_ < 1.0) {
    const double wd = omega0_ * std::sqrt(1.0 - zeta_ * zeta_);
    // b is chosen so that the derivative at t = 0 equals v0.
    const double b = (v0_ + decay * a_) / wd;
    return to_ + std::exp(-decay * t) * (a_ * std::cos(wd * t) + b * std::sin(wd * t));
  }
  if (zeta_ == 1.0) {
    const double b = v0_ + omega0_ * a_;
    return to_ + std::exp(-omega0_ * t) * (a_ + b * t);
  }
  const double root = omega0_ * std::sqrt(zeta_ * zeta_ - 1.0);
  const double r1 = -decay + root, r2 = -decay - root;
  // The two conditions c1 + c2 = a and c1·r1 + c2·r2 = v0 fix both coefficients.
  const double c2 = (v0_ - r1 * a_) / (r2 - r1);
  const double c1 = a_ - c2;
  return to_ + c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

double SpringCurve::velocity(double t) const {
  if (t <= 0.0) return v0_;
  const double decay = zeta_ * omega0_;
  if (zeta_ < 1.0) {
    const double wd = omega0_ * std::sqrt(1.0 - zeta_ * zeta_);
    const double b = (v0_ + decay * a_) / wd;
    const double c = std::cos(wd * t), s = std::sin(wd * t);
    return std::exp(-decay * t) * ((b * wd - decay * a_) * c - (a_ * wd + decay * b) * s);
  }
  if (zeta_ == 1.0) {
    const double b = v0_ + omega0_ * a_;
    return std::exp(-omega0_ * t) * (b - omega0_ * (a_ + b * t));
  }
  const double root = omega0_ * std::sqrt(zeta_ * zeta_ - 1.0);
  const double r1 = -decay + root, r2 = -decay - root;
  const double c2 = (v0_ - r1 * a_) / (r2 - r1);
  const double c1 = a_ - c2;
  return c1 * r1 * std::exp(r1 * t) + c2 * r2 * std::exp(r2 * t);
}

double SpringCurve::settleTime(double tolerance) const {
  tolerance = std::max(tolerance, 1e-12);
  // The speed tolerance scales with ω0, so a stiffer spring may still move faster and count as at
  // rest.
  const double speedTolerance = tolerance * omega0_;
  if (std::fabs(a_) <= tolerance && std::fabs(v0_) <= speedTolerance) return 0.0;
  const double decay = zeta_ * omega0_;
  if (decay <= 0.0) return 60.0;  // undamped: never rests; stop after a minute
  if (zeta_ < 1.0) {
    // |d(t)| ≤ R·e^(−ζω0t) and |d'(t)| ≤ ω0·R·e^(−ζω0t) with R = √(a² + b²), so one
    // bound covers both.
    const double wd = omega0_ * std::sqrt(1.0 - zeta_ * zeta_);
    const double b = (v0_ + decay * a_) / wd;
    const double amplitude = std::hypot(a_, b);
    // Example: a = 1, v0 = 0, ζ = 0.5 and ω0 = 4π give a decay of 2π, b ≈ 0.577 and R ≈ 1.155, so
    // the result is ln(1155) / 2π ≈ 1.12 s.
    return std::max(0.0, std::log(amplitude / tolerance) / decay);
  }
  // Critically or over-damped: walk forward in small steps until both are at rest.
  const double step = 1e-3;
  double t = 0.0;
  // With 1 ms steps and a 60 s cap, the loop runs at most 60 000 times.
  while (t < 60.0 &&
         (std::fabs(position(t) - to_) > tolerance || std::fabs(velocity(t)) > speedTolerance))
    t += step;
  return t;
}

}  // namespace dictello::Kit
