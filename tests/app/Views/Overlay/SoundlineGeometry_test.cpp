/*
 * Checks the pure geometry behind the overlay's sound line and processing bar, along with the time
 * both are driven by. soundlinePoints returns one point per whole unit of width along a wave whose
 * shape moves with time. processingSegment returns a centred horizontal segment whose length and
 * opacity pulse with sin 3t. lineTime turns a clock's wall time into seconds since a fixed
 * reference instant. Both geometry functions return nothing for a width under one unit or a size
 * that is not finite.
 */
#include "app/Views/Overlay/SoundlineGeometry.hpp"

#include "platform/desktop/fake/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

namespace dictello {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Points run from x 0 to trunc(width), so 140.9 gives 141 points and 2.5 gives 3.
TEST(SoundlineGeometry, OnePointPerPointOfWidthWithBothEndsOnTheMiddle) {
  struct Case {
    double width, height;
    std::size_t points;
  } cases[] = {{140, 20, 141}, {140.9, 20, 141}, {1, 20, 2}, {2.5, 8, 3}, {300, 60, 301}};
  // Times from 0 to the size of the real clock (seconds since 2001, about 7.9e8), where
  // the double's precision matters.
  const double times[] = {0.0, 0.37, 2.0, 1234.5678, 7.9e8, 7.9e8 + 0.123};
  for (const Case& c : cases) {
    for (double t : times) {
      SCOPED_TRACE(testing::Message() << "W=" << c.width << " H=" << c.height << " t=" << t);
      const auto points = soundlinePoints(c.width, c.height, t);
      ASSERT_EQ(points.size(), c.points);
      EXPECT_EQ(points.front().x(), 0.0);
      EXPECT_EQ(points.back().x(), std::trunc(c.width));
      EXPECT_NEAR(points.front().y(), c.height / 2, 1e-9);
      EXPECT_NEAR(points.back().y(), c.height / 2, 1e-9);
      for (const auto& p : points)
        EXPECT_LE(std::fabs(p.y() - c.height / 2), 0.4 * c.height + 1e-9);
    }
  }
}

TEST(SoundlineGeometry, FollowsTheWaveFormula) {
  const double t = 0.8;
  const auto points = soundlinePoints(140, 20, t);
  for (int x : {0, 35, 70, 101, 140}) {
    // u = x / 140 runs from 0 to 1. The envelope sin(πu) is 0 at both ends, which is why the first
    // and last points sit on height / 2 whatever t is.
    const double u = x / 140.0;
    const double y =
        10 + (0.35 * std::sin(2.5 * kPi * u + 3 * t) + 0.15 * std::sin(4 * kPi * u + 2 * t)) *
                 std::sin(kPi * u) * 20 * 0.8;
    EXPECT_NEAR(points[std::size_t(x)].y(), y, 1e-12) << x;
  }
  // The wave travels right to left: a later frame shows the earlier shape shifted left.
  EXPECT_NE(soundlinePoints(140, 20, 0.0)[70], soundlinePoints(140, 20, 0.1)[70]);
}

TEST(SoundlineGeometry, NoLineInAnAreaUnderOnePointOrNotFinite) {
  const double sizes[][2] = {{0, 20},    {0.5, 20},  {0.999, 20}, {-5, 20},
                             {kNaN, 20}, {kInf, 20}, {140, kNaN}, {140, kInf}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
    EXPECT_TRUE(soundlinePoints(size[0], size[1], 1.0).empty());
    EXPECT_FALSE(processingSegment(size[0], size[1], 1.0).has_value());
  }
  // A time that is not finite yields no line either, even for a valid size.
  EXPECT_TRUE(soundlinePoints(140, 20, kNaN).empty());
}

// Length is 140 × (0.575 + 0.425 sin 3t) and opacity 0.5 + 0.2 sin 3t. sin 3t = -1 gives 140 ×
// 0.15 = 21 and 0.3; sin 3t = 1 gives 140 and 0.7; sin 3t = 0 gives 80.5 and 0.5.
TEST(ProcessingGeometry, PulseBetweenFifteenPercentAndTheWholeWidth) {
  struct Case {
    const char* name;
    double t, length, opacity;
  } cases[] = {
      {"low point, sin 3t = -1", kPi / 2, 21.0, 0.3},
      {"high point, sin 3t = 1", kPi / 6, 140.0, 0.7},
      {"middle, sin 3t = 0", 0.0, 80.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segment = processingSegment(140, 20, c.t);
    ASSERT_TRUE(segment.has_value());
    EXPECT_NEAR(segment->end.x() - segment->start.x(), c.length, 1e-9);
    EXPECT_NEAR((segment->start.x() + segment->end.x()) / 2, 70.0, 1e-9);
    EXPECT_EQ(segment->start.y(), 10.0);
    EXPECT_EQ(segment->end.y(), 10.0);
    EXPECT_NEAR(segment->opacity, c.opacity, 1e-9);
  }
}

TEST(SoundlineGeometry, LineTimeIsTheWallTimeCountedFromTheFirstOf2001) {
  using namespace std::chrono;
  const auto unixSeconds = [](sys_seconds at) {
    return static_cast<double>(at.time_since_epoch().count());
  };
  // The reference instant's Unix seconds, taken from chrono's calendar types.
  const double reference = unixSeconds(sys_days{year{2001} / January / 1});
  struct Case {
    const char* name;
    double wallTimeAtZero;
    double uptime;
    double expected;
  } cases[] = {
      {"at the reference instant", reference, 0, 0},
      {"12.5 s after it", reference, 12.5, 12.5},
      // The uptime counts only as far as it moves the wall time.
      {"a wall time far from the uptime", reference + 1000, 3, 1003},
      {"the default test clock", platform::VirtualClock::kDefaultEpoch, 0,
       unixSeconds(sys_days{year{2025} / January / 2} + hours{3} + minutes{4} + seconds{5}) -
           reference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::VirtualClock clock(c.wallTimeAtZero);
    clock.setUptime(c.uptime);
    // The virtual clock's wall time is its wall time at zero plus the uptime, so the third case
    // gives 1000 + 3 = 1003 seconds after the reference.
    EXPECT_DOUBLE_EQ(lineTime(clock), c.expected);
  }
}

}  // namespace
}  // namespace dictello
