/*
 * Checks the onboarding line drawings from geometry to pixels: the waveform and padlock paths at
 * fixed frames, the trimmed stroke that measures and reveals them piece by piece without counting
 * the jumps between pieces, and the two views whose trim end follows the fake clock. ViewRig
 * advances the fake main queue to an absolute uptime before reading a view's trim end, so each
 * case's probes come in rising order. The last case renders finished drawings and checks single
 * pixels.
 */
#include "tests/app/Views/Onboarding/OnboardingRig.hpp"

#include "app/Views/Onboarding/LineDrawingView.hpp"
#include "app/Views/Onboarding/LockDrawingView.hpp"
#include "app/Views/Onboarding/LockPath.hpp"
#include "app/Views/Onboarding/WaveformPath.hpp"
#include "app/Views/Kit/TrimmedStroke.hpp"

#include <gtest/gtest.h>

#include <QLineF>

#include <cmath>
#include <numbers>
#include <vector>

namespace dictello {
namespace {

constexpr double pi = std::numbers::pi;

// Each move-to starts a new piece, so the result's size counts a path's pieces and its entries
// give where each one begins.
std::vector<QPointF> moveTos(const QPainterPath& path) {
  std::vector<QPointF> out;
  for (int i = 0; i < path.elementCount(); ++i) {
    if (path.elementAt(i).isMoveTo()) out.emplace_back(path.elementAt(i));
  }
  return out;
}

TEST(WaveformPath, SamplesOfTheWelcomeFrame) {
  // 201 elements make 200 straight steps across 220 points, 1.1 points apart: element 50 sits at x
  // 55 and element 100 at the middle, 110.
  const QPainterPath wave = WaveformPath{}.path({220, 60});
  ASSERT_EQ(wave.elementCount(), 201);
  struct Sample {
    int i;
    double x, y;
  };
  for (const Sample& s : std::vector<Sample>{
           {0, 0, 30}, {50, 55, 23.24}, {100, 110, 36.62}, {150, 165, 28.24}, {200, 220, 30}}) {
    SCOPED_TRACE(s.i);
    EXPECT_NEAR(wave.elementAt(s.i).x, s.x, 1e-9);
    EXPECT_NEAR(wave.elementAt(s.i).y, s.y, 0.005);
  }
  // Across all samples the wave stays between 16.88 and 40.69, a band around the middle line at 30
  // of a frame 60 high.
  double low = 1e9, high = -1e9;
  for (int i = 0; i < wave.elementCount(); ++i) {
    low = std::min(low, wave.elementAt(i).y);
    high = std::max(high, wave.elementAt(i).y);
  }
  EXPECT_NEAR(low, 16.88, 0.005);
  EXPECT_NEAR(high, 40.69, 0.005);
}

// Frames as small as 1 by 1 or as flat as 999 by 3 must still start at x 0 and end at the frame's
// width, both at half its height.
TEST(WaveformPath, BothEndsLieOnTheMiddleLineInEveryFrame) {
  for (QSizeF frame : {QSizeF(220, 60), QSizeF(200, 60), QSizeF(1, 1), QSizeF(999, 3)}) {
    SCOPED_TRACE(frame.width());
    const QPainterPath wave = WaveformPath{}.path(frame);
    const auto first = wave.elementAt(0);
    const auto last = wave.elementAt(wave.elementCount() - 1);
    EXPECT_NEAR(first.x, 0, 1e-9);
    EXPECT_NEAR(first.y, frame.height() / 2, 1e-9);
    EXPECT_NEAR(last.x, frame.width(), 1e-9);
    EXPECT_NEAR(last.y, frame.height() / 2, 1e-9);
  }
}

// In the 60 by 70 frame the body, 30 wide, is centred on x 30. The keyhole starts 3 right of x 30
// at y 40.6, and the slot starts 3 lower at 43.6 and runs 4.875 to 48.475.
TEST(LockPath, PiecesOfThePrivacyFrame) {
  const QPainterPath lock = LockPath{}.path({60, 70});
  const std::vector<QPointF> starts = moveTos(lock);
  ASSERT_EQ(starts.size(), 4u);  // body, shackle, keyhole, slot
  EXPECT_EQ(starts[1], QPointF(21, 28));
  EXPECT_NEAR(starts[2].x(), 33, 1e-9);
  EXPECT_NEAR(starts[2].y(), 40.6, 1e-9);
  EXPECT_NEAR(starts[3].x(), 30, 1e-9);
  EXPECT_NEAR(starts[3].y(), 43.6, 1e-9);
  const QPointF slotEnd = lock.elementAt(lock.elementCount() - 1);
  EXPECT_NEAR(slotEnd.x(), 30, 1e-9);
  EXPECT_NEAR(slotEnd.y(), 48.475, 1e-9);

  // The body spans (15, 28) 30 × 31.5; the shackle's arch peaks at 0.275 × H.
  const QRectF bounds = lock.boundingRect();
  EXPECT_NEAR(bounds.left(), 15, 1e-6);
  EXPECT_NEAR(bounds.right(), 45, 1e-6);
  EXPECT_NEAR(bounds.bottom(), 28 + 31.5, 1e-6);
  // The arch is the quadratic measured below, from (21, 28) through control (30, 10.5) to (39,
  // 28); at t = 0.5 its y is 0.25·28 + 0.5·10.5 + 0.25·28 = 19.25, which is 0.275 × 70.
  EXPECT_NEAR(bounds.top(), 0.275 * 70, 1e-3);
}

// At height 70 the slot ends below its start; at height 20 it ends above it.
TEST(LockPath, TheSlotRunsUpwardsInAShortFrame) {
  struct Case {
    double height;
    bool downwards;
  };
  for (const Case& c : std::vector<Case>{{70, true}, {20, false}}) {
    SCOPED_TRACE(c.height);
    const QPainterPath lock = LockPath{}.path({60, c.height});
    const QPointF start = moveTos(lock).back();
    const QPointF end = lock.elementAt(lock.elementCount() - 1);
    EXPECT_EQ(end.y() > start.y(), c.downwards);
  }
}

// The length of a quadratic Bézier by fine subdivision.
double quadraticLength(QPointF p0, QPointF c, QPointF p1) {
  // The curve is summed as 20,000 chords; a chord never exceeds the arc it cuts, so the sum falls
  // slightly short of the true length.
  double total = 0;
  QPointF last = p0;
  constexpr int n = 20000;
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    const QPointF p = u * u * p0 + 2 * u * t * c + t * t * p1;
    total += QLineF(last, p).length();
    last = p;
  }
  return total;
}

TEST(LineDrawingTrim, LengthsAlongEveryPieceWithoutTheJumps) {
  // The body is a rounded rectangle 30 by 31.5 with corners of radius 6: its straight runs give
  // 2·18 + 2·19.5 = 75 and its four quarter corners one full circle, 12π. The keyhole adds 6π and
  // the slot 4.875; the jumps between pieces add nothing.
  const double straightBody = 2 * (30 - 12) + 2 * (31.5 - 12);
  const double body = straightBody + 2 * pi * 6;
  const double shackle = quadraticLength({21, 28}, {30, 10.5}, {39, 28});
  const double padlock = body + shackle + 6 * pi + 4.875;
  EXPECT_NEAR(Kit::TrimmedStroke(LockPath{}.path({60, 70})).length(), padlock, 0.01);

  const QPainterPath wave = WaveformPath{}.path({220, 60});
  double waveLength = 0;
  for (int i = 1; i < wave.elementCount(); ++i) {
    waveLength += QLineF(wave.elementAt(i - 1), wave.elementAt(i)).length();
  }
  // The wave is only straight steps, so its trimmed length must equal the chord sum to 1e-9.
  EXPECT_NEAR(Kit::TrimmedStroke(wave).length(), waveLength, 1e-9);
}

TEST(LineDrawingTrim, ThePadlockIsRevealedPieceByPieceInItsOrder) {
  const Kit::TrimmedStroke lock(LockPath{}.path({60, 70}));
  struct Case {
    double fraction;
    std::size_t pieces;
  };
  // The body alone is 75 + 12π, about 112.7, and comes first, so a quarter of the length ends
  // inside it; the whole shows all four pieces.
  for (const Case& c : std::vector<Case>{{0, 0}, {0.25, 1}, {0.75, 2}, {0.9, 3}, {1, 4}}) {
    SCOPED_TRACE(c.fraction);
    const QPainterPath shown = lock.path(0, c.fraction);
    EXPECT_EQ(moveTos(shown).size(), c.pieces);
    EXPECT_NEAR(shown.length(), c.fraction * lock.length(), 0.01);
  }
  // The shackle starts where its jump lands, not where the body ended.
  EXPECT_EQ(moveTos(lock.path(0, 0.75))[1], QPointF(21, 28));
}

// A view on the fake desktop, shown in a small window of its own.
struct ViewRig {
  ViewRig() { viewtest::application(); }
  platform::FakeDesktop desktop;
  // advanceTo takes an absolute uptime and runs whatever the queue holds up to it before the trim
  // end is read.
  double at(double uptime, FigureDrawingView& view) {
    desktop.mainQueue.advanceTo(uptime);
    return view.trimEnd();
  }
};

TEST(LineDrawingView, TimelinesOfItsThreeModes) {
  struct Probe {
    double uptime;
    double trimEnd;
  };
  struct Case {
    const char* name;
    bool animate, looping;
    std::vector<Probe> probes;
  };
  // The drawn modes take 2 s from 0 to 1. Looping holds the full line until 2.5 s, erases it over
  // 0.6 s to reach 0 at 3.1, holds empty until 3.5 and starts again, a 3.5 s cycle: the second
  // draw ends at 5.5, is half erased at 6.3, and the third is half drawn at 8.0.
  const std::vector<Case> cases = {
      {"still", false, false, {{0, 1}, {5, 1}}},
      {"still, looping ignored", false, true, {{0, 1}, {3.1, 1}, {10, 1}}},
      {"drawn once", true, false, {{0, 0}, {1.0, 0.5}, {2.0, 1}, {2.8, 1}, {10, 1}}},
      {"looping",
       true,
       true,
       {{0, 0},
        {1.0, 0.5},
        {2.0, 1},
        {2.5, 1},
        {2.8, 0.5},
        {3.1, 0},
        {3.49, 0},
        {3.5, 0},
        {4.5, 0.5},
        {5.5, 1},
        {6.3, 0.5},
        {6.6, 0},
        {8.0, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRig rig;
    LineDrawingView view(rig.desktop.clock, rig.desktop.mainQueue, c.animate, c.looping);
    view.resize(220, 60);
    view.show();
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.uptime);
      EXPECT_NEAR(rig.at(p.uptime, view), p.trimEnd, 1e-6);
    }
    if (!c.looping || !c.animate) {
      EXPECT_FALSE(view.isTicking());
      EXPECT_EQ(rig.desktop.mainQueue.pendingCount(), 0u);
    }
  }
}

TEST(LineDrawingView, TheLoopEndsWhenTheViewHidesOrGoesAway) {
  ViewRig rig;
  auto& queue = rig.desktop.mainQueue;
  {
    LineDrawingView view(rig.desktop.clock, queue, true, true);
    view.resize(200, 60);
    view.show();
    queue.advance(1.0);
    view.hide();
    EXPECT_EQ(queue.pendingCount(), 0u);

    // Shown again: one chain, starting from an empty line.
    view.show();
    view.hide();
    view.show();
    EXPECT_DOUBLE_EQ(view.trimEnd(), 0);
    // 2.6 s after the last show lies inside the erase that runs from 2.5 to 3.1.
    queue.advance(2.6);
    EXPECT_LT(view.trimEnd(), 1);  // erasing
    queue.advance(0.5);            // now 3.1 s after the last show
    EXPECT_NEAR(view.trimEnd(), 0, 1e-6);
    // 4.5 s after the show is 1.0 s into the second draw, which began at 3.5, so the line is half
    // drawn.
    queue.advance(1.4);
    EXPECT_NEAR(view.trimEnd(), 0.5, 1e-6);
  }
  // Destroyed while a step was armed: nothing of it is left to run.
  EXPECT_EQ(queue.pendingCount(), 0u);
  queue.advance(10);
}

// The padlock draws once at an even rate over 1.5 s, half at 0.75 s, and then stops ticking.
TEST(LockDrawingView, DrawsItselfOnceOverOneAndAHalfSeconds) {
  ViewRig rig;
  LockDrawingView view(rig.desktop.clock, rig.desktop.mainQueue);
  view.resize(60, 70);
  view.show();
  EXPECT_DOUBLE_EQ(rig.at(0, view), 0);
  EXPECT_NEAR(rig.at(0.75, view), 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(rig.at(1.5, view), 1);
  EXPECT_FALSE(view.isTicking());
  EXPECT_EQ(rig.desktop.mainQueue.pendingCount(), 0u);
}

TEST(LineDrawings, RenderedOffScreen) {
  ViewRig rig;
  LineDrawingView wave(rig.desktop.clock, rig.desktop.mainQueue, true, false);
  wave.resize(220, 60);
  wave.show();
  const QImage empty = viewtest::render(wave);
  rig.desktop.mainQueue.advanceTo(1.0);
  // The renderAndSave here is the onboarding rig's: it saves the PNG over the dark ground but
  // returns the transparent render, so alpha checks see only the drawing.
  const QImage half = testing::renderAndSave(wave, "line-drawing-half");
  rig.desktop.mainQueue.advanceTo(2.0);
  const QImage full = testing::renderAndSave(wave, "line-drawing");

  auto lit = [](const QImage& image, double x, double y) {
    return viewtest::pixelAt(image, x, y).alpha() > 40;
  };
  EXPECT_FALSE(lit(empty, 1, 30));
  EXPECT_TRUE(lit(half, 1, 30));     // the line starts at the left end...
  EXPECT_FALSE(lit(half, 219, 30));  // ...and has not reached the right one yet
  EXPECT_TRUE(lit(full, 219, 30));
  // (110, 36.62) is the wave's sample 100, checked in the path case above.
  EXPECT_TRUE(lit(full, 110, 36.62));
  EXPECT_FALSE(lit(full, 110, 5));  // nothing far off the band
  const QColor stroke = viewtest::pixelAt(full, 0.5, 30);
  EXPECT_GT(stroke.alpha(), 0);
  // White at 0.7 opacity has alpha at most 0.7 × 255 ≈ 178.5.
  EXPECT_LE(stroke.alpha(), 180);  // white at 0.7 at most

  LockDrawingView lock(rig.desktop.clock, rig.desktop.mainQueue);
  lock.resize(60, 70);
  lock.show();
  // The queue already stands at 2.0 s, so this relative advance gives the padlock its full 1.5 s
  // from its show.
  rig.desktop.mainQueue.advance(1.5);
  const QImage padlock = testing::renderAndSave(lock, "lock-drawing");
  EXPECT_TRUE(lit(padlock, 15, 45));    // the body's left side
  EXPECT_TRUE(lit(padlock, 30, 19.5));  // the arch's top
  EXPECT_FALSE(lit(padlock, 30, 34));   // inside the body, above the keyhole
}

}  // namespace
}  // namespace dictello
