#pragma once
// One animated number (an opacity, an offset, a revealed fraction) read against the
// injected clock: set at once, sprung to a target keeping the velocity it has when
// retargeted, or moved along a timing curve over a fixed duration from where it stands.
// An animation's completion runs on the main queue when it ends (finished = true) or
// at once when it is replaced, cancelled or the value is set (finished = false); it never
// runs after the value is destroyed. The value does not redraw anything: its owner reads
// value() while painting, driven by a FrameTicker while isAnimating().
// The clock and the main queue are not owned and must outlive this.
// Thread safety: main thread only.

#include "app/Theme/Theme.hpp"
#include "app/Views/Kit/Easing.hpp"
#include "app/Views/Kit/SpringCurve.hpp"
#include "platform/desktop/Cancellable.hpp"

#include <functional>
#include <optional>

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

namespace dictello::Kit {

// How a change animates: along a spring, or along a timing curve for a fixed duration.
struct Animation {
  std::optional<Theme::Spring> spring;
  double durationSeconds = 0;
  CubicBezier curve = CubicBezier::easeInOut();

  static Animation sprung(Theme::Spring s = Theme::spring) { return Animation{s, 0, {}}; }
  static Animation timed(double seconds, CubicBezier c = CubicBezier::easeInOut()) {
    return Animation{std::nullopt, seconds, c};
  }
};

class AnimatedValue {
 public:
  using Completion = std::function<void(bool finished)>;

  AnimatedValue(const platform::Clock& clock, platform::MainQueue& mainQueue, double initial = 0.0);
  ~AnimatedValue();
  AnimatedValue(const AnimatedValue&) = delete;
  AnimatedValue& operator=(const AnimatedValue&) = delete;

  // The value and its velocity (units per second) now.
  double value() const;
  double velocity() const;
  // Where the value is going (its value when nothing runs).
  double target() const;
  bool isAnimating() const;
  // When the running animation ends, in the clock's uptime; nothing when none runs.
  std::optional<double> endTime() const;

  // Jumps to v; a running animation is cancelled.
  void set(double v);
  // Springs from the current value and velocity to `to`.
  void animate(double to, Theme::Spring spring, Completion completion = {});
  // Moves from the current value to `to` over `durationSeconds` along `curve`; a duration
  // of 0 or less jumps and completes at the next main-queue turn.
  void animate(double to, double durationSeconds, CubicBezier curve, Completion completion = {});
  // Either of the two above.
  void animate(double to, const Animation& animation, Completion completion = {});
  // Stops where it is now; the completion hears finished = false.
  void cancel();

 private:
  struct Timed {
    double from, to, start, duration;
    CubicBezier curve;
  };
  struct Sprung {
    SpringCurve curve;
    double start, settle;
  };
  double now() const;
  void begin(Completion completion, double endTime);
  void finishRunning(bool finished);

  const platform::Clock& clock_;
  platform::MainQueue& mainQueue_;
  double resting_;
  std::optional<Timed> timed_;
  std::optional<Sprung> sprung_;
  Completion completion_;
  platform::CancelToken endToken_;
};

}  // namespace dictello::Kit
