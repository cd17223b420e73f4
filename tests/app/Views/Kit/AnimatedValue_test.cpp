/*
 * Drives AnimatedValue and FrameTicker on a ManualMainQueue over a VirtualClock, so animation time
 * moves only when the test advances the queue. AnimatedValue follows either Theme::spring or a
 * timed CubicBezier curve, starting from its current position (and, for springs, its velocity).
 * Each run reports through one completion: true when it reaches the target, false when it is
 * replaced, set or cancelled. The fixture's record turns each completion into a named line in
 * events, so the order of finishes and cancellations can be compared.
 */
#include "app/Views/Kit/AnimatedValue.hpp"

#include "app/Views/Kit/FrameTicker.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dictello::Kit {
namespace {

struct AnimatedValueTest : testing::Test {
  platform::VirtualClock clock;
  platform::ManualMainQueue queue{clock};
  std::vector<std::string> events;
  // Captures name by value, since the argument is gone before the completion runs.
  AnimatedValue::Completion record(std::string name) {
    return [this, name](bool finished) {
      events.push_back(name + (finished ? " finished" : " cancelled"));
    };
  }
};

TEST_F(AnimatedValueTest, SpringRunsOnTheClockAndCompletesWhenAtRest) {
  AnimatedValue value(clock, queue, 0.0);
  value.animate(1.0, Theme::spring, record("spring"));
  EXPECT_TRUE(value.isAnimating());
  EXPECT_DOUBLE_EQ(value.target(), 1.0);
  queue.advance(0.1);
  EXPECT_NEAR(value.value(), 0.509, 5e-4);
  // At 0.5 s the spring is not yet at rest; by 0.6 s it is, lands exactly on 1.0 and leaves no
  // task queued.
  queue.advance(0.4);
  EXPECT_TRUE(events.empty());
  queue.advance(0.1);
  EXPECT_EQ(events, std::vector<std::string>{"spring finished"});
  EXPECT_FALSE(value.isAnimating());
  EXPECT_DOUBLE_EQ(value.value(), 1.0);
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(AnimatedValueTest, RetargetKeepsPositionAndVelocity) {
  AnimatedValue value(clock, queue, 0.0);
  value.animate(1.0, Theme::spring, record("first"));
  queue.advance(0.05);
  const double position = value.value();
  const double velocity = value.velocity();
  // A fast upward first spring makes the carried-over velocity visible as a brief rise after
  // retargeting to 0.
  ASSERT_GT(velocity, 1.0);
  value.animate(0.0, Theme::spring, record("second"));
  EXPECT_EQ(events, std::vector<std::string>{"first cancelled"});
  EXPECT_DOUBLE_EQ(value.value(), position);
  EXPECT_DOUBLE_EQ(value.velocity(), velocity);
  // Still moving up for a moment before it turns back.
  queue.advance(0.01);
  EXPECT_GT(value.value(), position);
  queue.advance(1.0);
  EXPECT_NEAR(value.value(), 0.0, 1e-12);
  EXPECT_EQ(events.back(), "second finished");
}

TEST_F(AnimatedValueTest, TimedCurveFromWhereItStands) {
  AnimatedValue value(clock, queue, 1.0);
  value.animate(0.0, 0.15, CubicBezier::easeIn(), record("fade out"));
  queue.advance(0.075);
  // Halfway through 0.15 s, easeIn at 0.5 gives about 0.3154 of the way, so the value has dropped
  // from 1.0 to 0.6846.
  EXPECT_NEAR(value.value(), 1.0 - 0.3154, 1e-3);
  value.animate(1.0, 0.2, CubicBezier::easeOut(), record("fade in"));
  EXPECT_NEAR(value.value(), 1.0 - 0.3154, 1e-3);
  queue.advance(0.1);
  // The fade in starts from 0.6846; half of 0.2 s on easeOut covers 0.6846 of the remaining
  // 0.3154, about 0.9005.
  EXPECT_NEAR(value.value(), 0.6846 + 0.3154 * 0.6846, 1e-3);
  queue.advance(0.1);
  EXPECT_DOUBLE_EQ(value.value(), 1.0);
  EXPECT_EQ(events, (std::vector<std::string>{"fade out cancelled", "fade in finished"}));
}

TEST_F(AnimatedValueTest, SetAndCancelEndTheAnimationWithoutFinishing) {
  AnimatedValue value(clock, queue, 0.0);
  value.animate(1.0, 0.2, CubicBezier::linear(), record("a"));
  queue.advance(0.1);
  value.cancel();
  // Linear over 0.2 s and stopped at 0.1 s leaves 0.5; cancel freezes the value rather than
  // jumping to the target.
  EXPECT_NEAR(value.value(), 0.5, 1e-9);
  value.animate(0.0, Theme::spring, record("b"));
  value.set(0.25);
  EXPECT_DOUBLE_EQ(value.value(), 0.25);
  EXPECT_FALSE(value.isAnimating());
  EXPECT_EQ(events, (std::vector<std::string>{"a cancelled", "b cancelled"}));
  // Two more seconds bring no late completion from either ended animation.
  queue.advance(2.0);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(AnimatedValueTest, ZeroDurationCompletesAtTheNextTurn) {
  AnimatedValue value(clock, queue, 0.0);
  value.animate(3.0, 0.0, CubicBezier::easeInOut(), record("jump"));
  // Zero duration sets the value at once but defers the completion to the queue, so it never runs
  // inside animate.
  EXPECT_DOUBLE_EQ(value.value(), 3.0);
  EXPECT_TRUE(events.empty());
  queue.runUntilIdle();
  EXPECT_EQ(events, std::vector<std::string>{"jump finished"});
}

TEST_F(AnimatedValueTest, NoCompletionAfterDestruction) {
  {
    AnimatedValue value(clock, queue, 0.0);
    value.animate(1.0, Theme::spring, record("gone"));
  }
  queue.advance(2.0);
  EXPECT_TRUE(events.empty());
}

TEST_F(AnimatedValueTest, FrameTickerTicksAtItsIntervalUntilStopped) {
  int frames = 0;
  FrameTicker ticker(queue, [&] { ++frames; });
  ticker.start();
  ticker.start();
  queue.advance(1.0);
  // Starting twice still gives 30 ticks in one second, not 60.
  EXPECT_EQ(frames, 30);
  FrameTicker selfStopping(queue, [&] {
    // The ticker stops itself from inside its own callback, so the count goes from 30 to 33 and
    // then ends.
    if (++frames == 33) selfStopping.stop();
  });
  ticker.stop();
  selfStopping.start();
  queue.advance(1.0);
  EXPECT_EQ(frames, 33);
  EXPECT_FALSE(ticker.isRunning());
  EXPECT_FALSE(selfStopping.isRunning());
  // Nothing pending means both stopped tickers withdrew their scheduled tick.
  EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace dictello::Kit
