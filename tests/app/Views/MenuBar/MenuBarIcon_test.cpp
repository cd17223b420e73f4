// The tray icon's figures (worked out y-up), their raster (flipped), and the tray's tinted,
// padded form.
#include "app/Views/MenuBar/MenuBarIcon.hpp"

#include "app/Views/MenuBar/TrayScene.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace dictello {
namespace {

using MenuBarIcon::Point;

TEST(MenuBarIconFigures, PointsAndExtentsOfEachStyle) {
  // Points are in points with y up: width and height are what imageSize gives, count is how many
  // points figure() returns, samples pin chosen points, and lowest and highest bound the figure's
  // y.
  struct Case {
    const char* name;
    MenuBarIconStyle style;
    double width, height;
    std::size_t count;
    std::vector<std::pair<std::size_t, Point>> samples;  // index → point, to 0.005
    double lowest, highest;
  };
  // Points step evenly along x: the signature's 61 span 18 in steps of 0.3, so index 31 is at 9.3;
  // the peaks' 41 step 0.4; the wave's 31 step 16/30. Samples 20 and 31 are the signature's lowest
  // and highest points, and 7, 8, 22, 23 the wave's.
  const Case cases[] = {
      {"signature line",
       MenuBarIconStyle::signatureLine,
       18,
       11,
       61,
       {{0, {0, 5.5}},
        {15, {4.5, 4.12}},
        {30, {9, 7.37}},
        {45, {13.5, 5.18}},
        {60, {18, 5.5}},
        {20, {6, 2.197}},
        {31, {9.3, 7.494}}},
       2.197,
       7.494},
      {"minimal peaks",
       MenuBarIconStyle::minimalPeaks,
       16,
       11,
       41,
       {{0, {0, 5.5}}, {8, {3.2, 8.267}}, {20, {8, 0.55}}, {32, {12.8, 8.267}}, {40, {16, 5.5}}},
       0.55,
       8.267},
      {"single wave",
       MenuBarIconStyle::singleWave,
       16,
       9,
       31,
       {{0, {0, 4.5}},
        {7, {16.0 * 7 / 30, 8.080}},
        {8, {16.0 * 8 / 30, 8.080}},
        {22, {16.0 * 22 / 30, 0.920}},
        {23, {16.0 * 23 / 30, 0.920}},
        {30, {16, 4.5}}},
       0.920,
       8.080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = MenuBarIcon::imageSize(c.style);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    auto points = MenuBarIcon::figure(c.style);
    ASSERT_EQ(points.size(), c.count);
    // Both ends on the middle line.
    EXPECT_NEAR(points.front().y, c.height / 2, 1e-9);
    EXPECT_NEAR(points.back().y, c.height / 2, 1e-9);
    EXPECT_NEAR(points.back().x, c.width, 1e-9);
    for (auto& [index, expected] : c.samples) {
      SCOPED_TRACE(index);
      EXPECT_NEAR(points[index].x, expected.x, 0.005);
      EXPECT_NEAR(points[index].y, expected.y, 0.005);
    }
    // The lowest and highest y over every point, so the figure is known to stay between the given
    // bounds.
    auto [low, high] = std::minmax_element(points.begin(), points.end(),
                                           [](auto& a, auto& b) { return a.y < b.y; });
    EXPECT_NEAR(low->y, c.lowest, 0.005);
    EXPECT_NEAR(high->y, c.highest, 0.005);
  }
}

class MenuBarIconImages : public ::testing::Test {
 protected:
  // Runs viewtest::application() before each test, ahead of any image being made.
  MenuBarIconImages() { viewtest::application(); }
};

// Takes raw pixel coordinates, not points: at a pixel ratio of 2, point (x, y) is pixel (2x, 2y).
int alphaAt(const QImage& image, int x, int y) {
  return qAlpha(image.pixel(x, y));
}

TEST_F(MenuBarIconImages, TwoPixelsPerPointBlackOnTransparentTheRightWayUp) {
  struct Case {
    MenuBarIconStyle style;
    QSize pixels;
  };
  // Pixel sizes are the point sizes doubled: 18 × 11 gives 36 × 22, 16 × 11 gives 32 × 22, 16 × 9
  // gives 32 × 18.
  for (auto [style, pixels] : {Case{MenuBarIconStyle::signatureLine, {36, 22}},
                               Case{MenuBarIconStyle::minimalPeaks, {32, 22}},
                               Case{MenuBarIconStyle::singleWave, {32, 18}}}) {
    QImage image = MenuBarIcon::image(style);
    EXPECT_EQ(image.size(), pixels);
    EXPECT_EQ(image.devicePixelRatio(), 2.0);
    viewtest::savePng(image, "menu-bar-icon-" + rawValue(style));
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (alphaAt(image, x, y) > 0) {
          // Every pixel with any coverage has zero RGB, so the figure is black and only alpha
          // carries its shape.
          ASSERT_EQ(QColor(image.pixel(x, y)).rgb() & 0xffffff, 0u);
        }
      }
    }
  }

  // The signature's middle point, 7.37 up, is 3.63 down: pixel row 7, column 18.
  QImage signature = MenuBarIcon::image(MenuBarIconStyle::signatureLine);
  EXPECT_GT(alphaAt(signature, 18, 7), 128);
  // Row 20 is 10 points down, 1 up, far below the figure's 7.37 at x = 9, so it stays bare.
  EXPECT_EQ(alphaAt(signature, 18, 20), 0);

  // The peaks' dip (0.55 up) reaches the bottom row under x = 8; the top row there is bare.
  QImage peaks = MenuBarIcon::image(MenuBarIconStyle::minimalPeaks);
  EXPECT_GT(alphaAt(peaks, 16, 21), 0);
  EXPECT_EQ(alphaAt(peaks, 16, 0), 0);
  // The peaks themselves (8.27 up, 2.73 down) sit near the top at x = 3.2 and 12.8.
  EXPECT_GT(alphaAt(peaks, 6, 5), 128);
  EXPECT_GT(alphaAt(peaks, 25, 5), 128);
}

TEST_F(MenuBarIconImages, TheTrayFormIsTintedAndCentredInItsSquare) {
  QImage plain = MenuBarIcon::image(MenuBarIconStyle::signatureLine);
  // Tinted white and placed in a square of 44 pixels a side.
  QImage tray = MenuBarIcon::trayImage(MenuBarIconStyle::signatureLine, Qt::white, 44);
  viewtest::savePng(tray, "menu-bar-icon-tray-44");
  ASSERT_EQ(tray.size(), QSize(44, 44));
  // The 36 × 22 figure sits 4 pixels in from the left and 11 from the top.
  int lit = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      int alpha = alphaAt(tray, x, y);
      // Centring 36 × 22 in 44 × 44 leaves (44 − 36) / 2 = 4 at each side and (44 − 22) / 2 = 11
      // above and below; outside that box the tray form must be transparent.
      bool inside = x >= 4 && x < 40 && y >= 11 && y < 33;
      if (!inside) {
        ASSERT_EQ(alpha, 0) << x << "," << y;
        continue;
      }
      // Coverage matches the plain image shifted by (4, 11) to within 2 levels, so the tint
      // changes colour and not shape.
      EXPECT_NEAR(alpha, alphaAt(plain, x - 4, y - 11), 2) << x << "," << y;
      if (alpha > 0) {
        ++lit;
        // Unpremultiplied red of 255 on every lit pixel shows the white tint; the premultiplied
        // value would shrink with alpha.
        EXPECT_EQ(qRed(qUnpremultiply(tray.pixel(x, y))), 255);
      }
    }
  }
  // At least 41 lit pixels, so the loop cannot pass on an image with nothing drawn.
  EXPECT_GT(lit, 40);
  // The square comes out at the size asked for, here 22, narrower than the wave's 32-pixel-wide
  // figure.
  EXPECT_EQ(MenuBarIcon::trayImage(MenuBarIconStyle::singleWave, Qt::white, 22).size(),
            QSize(22, 22));
}

TEST_F(MenuBarIconImages, TheStoredStyleChoosesTheIconAndAnythingElseGivesTheSignature) {
  struct Case {
    const char* stored;  // nullptr: absent
    MenuBarIconStyle style;
  };
  // An absent key, an unknown name and an empty string all give signatureLine; only the three
  // style names choose their own style.
  const Case cases[] = {{nullptr, MenuBarIconStyle::signatureLine},
                        {"signatureLine", MenuBarIconStyle::signatureLine},
                        {"minimalPeaks", MenuBarIconStyle::minimalPeaks},
                        {"singleWave", MenuBarIconStyle::singleWave},
                        {"bogus", MenuBarIconStyle::signatureLine},
                        {"", MenuBarIconStyle::signatureLine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    platform::InMemoryUserDefaults defaults;
    // Set only when stored is non-null, so the first case reads a key that was never written.
    if (c.stored) defaults.setString("menuBarIconStyle", c.stored);
    EXPECT_EQ(TrayScene::iconStyle(defaults), c.style);
  }
}

}  // namespace
}  // namespace dictello
