/*
 * Keeps a resting value and at most one running animation, either timed or sprung, stored with its
 * start time. Value and velocity are computed from the clock on each read rather than stepped.
 * begin schedules a main-queue block at the end time that finishes the animation. finishRunning
 * alone folds the current value into resting_, drops the animation, cancels that block and runs
 * the pending completion.
 */
#include "app/Views/Kit/AnimatedValue.hpp"

#include "platform/desktop/Clock.hpp"
#include "platform/desktop/MainQueue.hpp"

#include <cmath>
#include <utility>

namespace dictello::Kit {

AnimatedValue::AnimatedValue(const platform::Clock& clock, platform::MainQueue& mainQueue,
                             double initial)
    : clock_(clock), mainQueue_(mainQueue), resting_(initial) {}

AnimatedValue::~AnimatedValue() {
  if (endToken_) endToken_->cancel();
}

double AnimatedValue::now() const {
  return clock_.uptime();
}

std::optional<double> AnimatedValue::endTime() const {
  if (timed_) return timed_->start + timed_->duration;
  if (sprung_) return sprung_->start + sprung_->settle;
  return std::nullopt;
}

bool AnimatedValue::isAnimating() const {
  const auto end = endTime();
  return end && now() < *end;
}

double AnimatedValue::target() const {
  if (timed_) return timed_->to;
  if (sprung_) return sprung_->curve.target();
  return resting_;
}

double AnimatedValue::value() const {
  const double t = now();
  if (timed_) {
    const double elapsed = t - timed_->start;
    if (elapsed >= timed_->duration) return timed_->to;
    const double eased = timed_->curve.valueAt(elapsed / timed_->duration);
    return timed_->from + (timed_->to - timed_->from) * eased;
  }
  if (sprung_) {
    const double elapsed = t - sprung_->start;
    if (elapsed >= sprung_->settle) return sprung_->curve.target();
    return sprung_->curve.position(elapsed);
  }
  return resting_;
}

double AnimatedValue::velocity() const {
  const double t = now();
  if (timed_) {
    const double elapsed = t - timed_->start;
    // The velocity is a central difference on progress, clamped at 0 and 1. For example, at p =
    // 0.5 it samples 0.4999 and 0.5001 over a span of 0.0002, then scales by the distance and
    // divides by the duration to give units per second.
    if (elapsed >= timed_->duration || timed_->duration <= 0) return 0.0;
    const double h = 1e-4;
    const double p = elapsed / timed_->duration;
    const double a = timed_->curve.valueAt(std::max(0.0, p - h));
    const double b = timed_->curve.valueAt(std::min(1.0, p + h));
    const double span = std::min(1.0, p + h) - std::max(0.0, p - h);
    return (timed_->to - timed_->from) * (b - a) / span / timed_->duration;
  }
  if (sprung_) {
    const double elapsed = t - sprung_->start;
    if (elapsed >= sprung_->settle) return 0.0;
    return sprung_->curve.velocity(elapsed);
  }
  return 0.0;
}

void AnimatedValue::finishRunning(bool finished) {
  // A natural end snaps exactly to the target, whatever the clock reads when the end block runs.
  // Any other end stops where the value stands now.
  resting_ = value();
  if (finished) resting_ = target();
  timed_.reset();
  sprung_.reset();
  if (endToken_) {
    endToken_->cancel();
    endToken_.reset();
  }
  // The completion is taken out before it runs, so a completion that starts a new animation keeps
  // the completion it installs.
  if (auto done = std::exchange(completion_, nullptr)) done(finished);
}

void AnimatedValue::begin(Completion completion, double end) {
  completion_ = std::move(completion);
  endToken_ = mainQueue_.asyncAfter(end - now(), [this] {
    endToken_.reset();
    finishRunning(true);
  });
}

void AnimatedValue::set(double v) {
  finishRunning(false);
  resting_ = v;
}

void AnimatedValue::cancel() {
  finishRunning(false);
}

void AnimatedValue::animate(double to, Theme::Spring spring, Completion completion) {
  // These are read before finishRunning clears the old animation, so the spring starts from where
  // that animation stood and at its velocity.
  const double from = value();
  const double v0 = velocity();
  // The replaced animation hears of it after the new one is in place, so a completion that
  // looks at the value sees the new target.
  Completion replaced = std::exchange(completion_, nullptr);
  finishRunning(false);
  const double start = now();
  SpringCurve curve(spring, from, to, v0);
  const double settle = curve.settleTime();
  sprung_ = Sprung{curve, start, settle};
  begin(std::move(completion), start + settle);
  if (replaced) replaced(false);
}

void AnimatedValue::animate(double to, const Animation& animation, Completion completion) {
  if (animation.spring)
    animate(to, *animation.spring, std::move(completion));
  else
    animate(to, animation.durationSeconds, animation.curve, std::move(completion));
}

void AnimatedValue::animate(double to, double durationSeconds, CubicBezier curve,
                            Completion completion) {
  const double from = value();
  Completion replaced = std::exchange(completion_, nullptr);
  finishRunning(false);
  const double start = now();
  // NaN, infinite or negative durations become 0, which keeps the end time finite and the division
  // in value() reached only for positive durations.
  const double duration = std::isfinite(durationSeconds) ? std::max(durationSeconds, 0.0) : 0.0;
  timed_ = Timed{from, to, start, duration, curve};
  begin(std::move(completion), start + duration);
  if (replaced) replaced(false);
}

}  // namespace dictello::Kit
