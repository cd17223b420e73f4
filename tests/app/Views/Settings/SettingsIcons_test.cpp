/*
 * Checks the painter paths of the settings icons against exact points in a 20 by 20 rectangle, and
 * how those paths follow a moved or widened rectangle. Each test builds an icon, asks it for a
 * path in a given rectangle, and compares the path's element points or subpath polygons with
 * expected coordinates. The gear keeps its centre on the rectangle's centre and takes its size
 * from the shorter side. The level meter is laid out from the origin and stretches with the width.
 * AnyShape must give back the same path as the shape it wraps.
 */
#include "app/Views/Settings/SettingsIcons.hpp"

#include "app/Views/Settings/AboutSettingsView.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace dictello {
namespace {

// The path's points in order, its element kinds folded away (curves of ellipses included).
std::vector<QPointF> points(const QPainterPath& path) {
  std::vector<QPointF> out;
  // Each Element converts to QPointF, so a cubic's control points are listed alongside its end
  // points.
  for (int i = 0; i < path.elementCount(); ++i) out.emplace_back(path.elementAt(i));
  return out;
}

void expectNear(QPointF actual, QPointF expected, double tolerance = 1e-4) {
  EXPECT_NEAR(actual.x(), expected.x(), tolerance);
  EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

// A 20-point square at the origin, so centred shapes sit about (10, 10).
const QRectF kTab(0, 0, 20, 20);

TEST(SettingsIcons, TheCogAtTabSize) {
  auto path = DoodleGearIcon().path(kTab);
  auto p = points(path);
  // Stops the test before p[6] could be read past the end of a short path.
  ASSERT_GE(p.size(), 12u);
  // Elements 0 and 6 lie 7.7 above and below the centre, while element 3 lies 5.5 to the right and
  // element 1 lies at -60 degrees on that same 5.5 radius.
  expectNear(p[0], {10, 2.3});
  expectNear(p[3], {15.5, 10});
  expectNear(p[6], {10, 17.7});
  expectNear(p[1], {10 + std::cos(-M_PI / 3) * 5.5, 10 + std::sin(-M_PI / 3) * 5.5});
  // The hub: a circle of radius 1.925 about the centre.
  QRectF hub = path.toSubpathPolygons().back().boundingRect();
  // A width of 3.85 is twice the radius of 1.925.
  EXPECT_NEAR(hub.width(), 3.85, 1e-3);
  EXPECT_NEAR(hub.center().x(), 10, 1e-3);
}

TEST(SettingsIcons, TheLevelMeterAtTabSize) {
  auto p = points(DoodleWaveIcon().path(kTab));
  // Five strokes at x = 4, 7, 10, 13 and 16, each given as a top point and then a bottom point
  // symmetric about y = 10, with half-heights 3, 6, 9, 5 and 2.5.
  const std::vector<QPointF> expected{{4, 7},   {4, 13}, {7, 4},   {7, 16},   {10, 1},
                                      {10, 19}, {13, 5}, {13, 15}, {16, 7.5}, {16, 12.5}};
  ASSERT_EQ(p.size(), expected.size());
  for (std::size_t i = 0; i < p.size(); ++i) expectNear(p[i], expected[i]);
}

TEST(SettingsIcons, TheKeyCapAtTabSize) {
  auto path = DoodleKeyIcon().path(kTab);
  auto polygons = path.toSubpathPolygons();
  // There are three subpaths: a square inset 3 from each side, a three-point polyline, and a
  // vertical line at x = 13.
  ASSERT_EQ(polygons.size(), 3u);
  EXPECT_EQ(polygons[0].boundingRect(), QRectF(3, 3, 14, 14));
  ASSERT_EQ(polygons[1].size(), 3);
  expectNear(polygons[1][0], {7, 13.6});
  expectNear(polygons[1][1], {7, 10});
  expectNear(polygons[1][2], {13, 6.4});
  ASSERT_EQ(polygons[2].size(), 2);
  expectNear(polygons[2][0], {13, 13.6});
  expectNear(polygons[2][1], {13, 6.4});
}

TEST(SettingsIcons, TheSignatureOfTheTabAndOfTheAboutMark) {
  auto tab = points(DoodleInfoIcon().path(kTab));
  // 41 samples across a width of 20 are 0.5 apart, so sample 10 falls at x = 5 and sample 40 at x
  // = 20.
  ASSERT_EQ(tab.size(), 41u);
  const std::vector<std::pair<int, QPointF>> expected{
      {0, {0, 10}}, {10, {5, 7.4896}}, {20, {10, 13.4033}}, {30, {15, 9.4238}}, {40, {20, 10}}};
  for (const auto& [i, point] : expected) {
    SCOPED_TRACE(i);
    // The expected y values are given to four decimals, hence the 5e-5 tolerance.
    expectNear(tab[i], point, 5e-5);
  }
  auto mark = points(SignatureAboutIcon().path(QRectF(0, 0, 50, 18)));
  // 51 samples across a width of 50 are 1 apart, and the first and last sit at half the height
  // (9).
  ASSERT_EQ(mark.size(), 51u);
  expectNear(mark.front(), {0, 9});
  expectNear(mark.back(), {50, 9});
}

TEST(SettingsIcons, TheGlobeAndHowEachFollowsAWideOrMovedRectangle) {
  auto globe = DoodleGlobeIcon().path(kTab).toSubpathPolygons();
  ASSERT_EQ(globe.size(), 3u);
  // The subpaths are an outline 16 wide, an inner ellipse 5.6 wide and 16 high, and a horizontal
  // line from x = 2 to x = 18 at mid height.
  EXPECT_NEAR(globe[0].boundingRect().width(), 16, 1e-3);
  EXPECT_NEAR(globe[1].boundingRect().width(), 5.6, 1e-3);
  EXPECT_NEAR(globe[1].boundingRect().height(), 16, 1e-3);
  expectNear(globe[2][0], {2, 10});
  expectNear(globe[2][1], {18, 10});

  // Centred shapes move with the rectangle and keep their size from its shorter side.
  QRectF moved(5, 5, 20, 20);
  QRectF wide(0, 0, 40, 20);
  EXPECT_EQ(DoodleGearIcon().path(moved).boundingRect(),
            DoodleGearIcon().path(kTab).boundingRect().translated(5, 5));
  // At 40 by 20 the gear centres on x = 20 but keeps the height it has at 20 by 20, because its
  // size comes from the shorter side.
  EXPECT_NEAR(DoodleGearIcon().path(wide).boundingRect().center().x(), 20, 1e-9);
  EXPECT_NEAR(DoodleGearIcon().path(wide).boundingRect().height(),
              DoodleGearIcon().path(kTab).boundingRect().height(), 1e-9);
  // The others are computed from (0, 0) and stretch with the width.
  EXPECT_EQ(DoodleWaveIcon().path(moved), DoodleWaveIcon().path(kTab));
  // The first stroke at x = 4 in the 20-wide tab moves to x = 8 when the rectangle is 40 wide.
  EXPECT_NEAR(points(DoodleWaveIcon().path(wide))[0].x(), 8, 1e-9);
}

TEST(SettingsIcons, AnAnyShapeGivesTheWrappedShapesPath) {
  // Covers the tab square and also a rectangle that is both moved and wider than it is tall.
  for (QRectF rect : {kTab, QRectF(5, 5, 40, 20)}) {
    EXPECT_EQ(AnyShape(DoodleGearIcon()).path(rect), DoodleGearIcon().path(rect));
    EXPECT_EQ(AnyShape(DoodleKeyIcon()).path(rect), DoodleKeyIcon().path(rect));
    EXPECT_EQ(AnyShape(DoodleInfoIcon()).path(rect), DoodleInfoIcon().path(rect));
  }
}

}  // namespace
}  // namespace dictello
