/*
 * Tests TrimmedStroke, which measures a QPainterPath's length over all its subpaths and cuts out,
 * with path(from, to), the piece between two fractions of that length. Lengths of lines, closed
 * shapes, arcs, several subpaths and the empty path are checked first, then how a cut splits
 * across subpaths and clamps its range, and how it follows a curve.
 */
#include "app/Views/Kit/TrimmedStroke.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace dictello::Kit {
namespace {

// Measures any path by building a TrimmedStroke around it, so the parts that path() returns are
// measured the same way as whole paths.
double measured(const QPainterPath& path) {
  return TrimmedStroke(path).length();
}

TEST(TrimmedStroke, LengthsOfLinesArcsAndSeveralSubpaths) {
  QPainterPath line;
  line.moveTo(0, 0);
  line.lineTo(30, 40);
  QPainterPath circle;
  circle.addEllipse(QPointF(10, 10), 3, 3);
  QPainterPath rect;
  rect.addRect(0, 0, 10, 5);
  QPainterPath both = line;
  both.addPath(circle);
  QPainterPath halfArc;
  halfArc.moveTo(13, 10);
  halfArc.arcTo(QRectF(7, 7, 6, 6), 0, 180);
  struct Case {
    const char* name;
    QPainterPath path;
    double length;
  } cases[] = {
      {"segment", line, 50.0},
      {"circle of radius 3", circle, 6 * std::numbers::pi},
      {"closed rectangle", rect, 30.0},
      {"two subpaths", both, 50.0 + 6 * std::numbers::pi},
      {"half circle", halfArc, 3 * std::numbers::pi},
      {"empty", QPainterPath(), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Qt's arcs are cubic approximations, good to a few parts in 10⁴.
    EXPECT_NEAR(measured(c.path), c.length, 2e-3);
  }
}

TEST(TrimmedStroke, PartsHaveTheirShareOfTheLength) {
  QPainterPath path;
  path.moveTo(0, 0);
  path.lineTo(10, 0);
  path.moveTo(0, 10);
  path.lineTo(30, 10);
  const TrimmedStroke stroke(path);
  ASSERT_DOUBLE_EQ(stroke.length(), 40.0);
  // Two subpaths 10 and 30 long make 40: 0 to 0.25 ends at the first one's end, 0.125 to 0.375
  // takes 5 from each and so needs two moves, an equal or reversed range gives nothing, and −1 to
  // 2 yields the whole path.
  struct Case {
    double from, to, length;
    int subpaths;
  } cases[] = {{0, 1, 40, 2},         {0, 0.25, 10, 1}, {0, 0.5, 20, 2},  {0.5, 1, 20, 1},
               {0.125, 0.375, 10, 2}, {0.4, 0.4, 0, 0}, {0.7, 0.2, 0, 0}, {-1, 2, 40, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    const QPainterPath part = stroke.path(c.from, c.to);
    EXPECT_NEAR(measured(part), c.length, 1e-9);
    int moves = 0;
    for (int i = 0; i < part.elementCount(); ++i) moves += part.elementAt(i).isMoveTo();
    EXPECT_EQ(moves, c.subpaths);
  }
  // 0.5 to 0.75 is 20 to 30 along the whole, that is 10 to 20 along the second subpath that starts
  // at (0, 10), so it runs from (10, 10) to (20, 10).
  const QPainterPath middle = stroke.path(0.5, 0.75);
  EXPECT_EQ(QPointF(middle.elementAt(0)), QPointF(10, 10));
  EXPECT_EQ(middle.currentPosition(), QPointF(20, 10));
}

TEST(TrimmedStroke, CurvedPathsTrimAlongTheirLength) {
  QPainterPath circle;
  circle.addEllipse(QPointF(0, 0), 10, 10);
  const TrimmedStroke stroke(circle);
  // A circle of radius 10 is 20π round, so half is 10π; the loose tolerance allows for Qt drawing
  // the ellipse with cubic curves.
  EXPECT_NEAR(measured(stroke.path(0, 0.5)), 10 * std::numbers::pi, 1e-2);
  // Half of the way round from the start ends on the opposite side.
  const QPointF start = circle.elementAt(0);
  const QPointF half = stroke.path(0, 0.5).currentPosition();
  EXPECT_NEAR(half.x(), -start.x(), 1e-2);
  EXPECT_NEAR(half.y(), -start.y(), 1e-2);
}

}  // namespace
}  // namespace dictello::Kit
