/*
 * Checks the application's visual theme through Qt. The theme's fonts must resolve to Inter at
 * fixed pixel sizes and weights, and its greys and white-at-an-opacity helper must give the
 * expected channel values. Applying the application look must install the Fusion style, the dark
 * window colour and Inter. The last test first registers light per-class palettes, as a desktop's
 * platform theme would, then applies the look and checks that a drop-down, its list and a menu
 * still take the application's colours, saving a rendered image of the drop-down.
 */
#include "app/Theme/Theme.hpp"

#include "tests/app/Views/ViewTestSupport.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontInfo>
#include <QMenu>
#include <QStyle>

#include <gtest/gtest.h>

#include <limits>

namespace dictello {
namespace {

TEST(Theme, FontsArePixelSizedInterWithItsWeights) {
  // QFontInfo resolves fonts against the application's font database, so the application must
  // exist before any font is measured.
  viewtest::application();
  struct Case {
    const char* name;
    QFont font;
    int pixelSize;
    QFont::Weight weight;
  } cases[] = {{"body", Theme::bodyFont(), 12, QFont::Normal},
               {"caption", Theme::captionFont(), 10, QFont::Medium},
               {"overlay status", Theme::overlayStatusFont(), 10, QFont::Medium}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // QFontInfo reports the font actually matched, not the one requested, so a fallback family or
    // a point size turned into pixels would fail these checks.
    const QFontInfo info(c.font);
    EXPECT_EQ(info.family(), "Inter");
    EXPECT_EQ(info.pixelSize(), c.pixelSize);
    EXPECT_EQ(info.weight(), c.weight);
  }
}

TEST(Theme, GreysAndWhiteAtAnOpacity) {
  EXPECT_EQ(Theme::background().red(), 10);
  EXPECT_EQ(Theme::surface().green(), 22);
  EXPECT_EQ(Theme::surfaceBorder().blue(), 34);
  // Half of 255 is 127.5, and the test expects 128; above 1 clamps to full opacity, while below 0
  // and NaN both give none.
  EXPECT_EQ(Theme::white(0.5).alpha(), 128);
  EXPECT_EQ(Theme::white(1.2).alphaF(), 1.0f);
  EXPECT_EQ(Theme::white(-0.1).alpha(), 0);
  EXPECT_EQ(Theme::white(std::numeric_limits<double>::quiet_NaN()).alpha(), 0);
}

TEST(Theme, TheApplicationLookIsFusionOnTheDarkPalette) {
  QApplication& app = viewtest::application();
  EXPECT_EQ(app.style()->name().toLower(), "fusion");
  EXPECT_EQ(app.palette().color(QPalette::Window), Theme::background());
  EXPECT_EQ(QFontInfo(app.font()).family(), "Inter");
}

TEST(Theme, DropDownsListsAndMenusStayDarkOverAPlatformThemesOwnPalettes) {
  QApplication& app = viewtest::application();
  // A platform theme (a desktop's Qt integration) hands some widget classes light
  // palettes of their own, which Qt prefers to the application's.
  QPalette light;
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::Button, Qt::white);
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Text, Qt::black);
  light.setColor(QPalette::ButtonText, Qt::black);
  for (const char* className : {"QComboBox", "QAbstractItemView", "QMenu"}) {
    // A class name makes this palette apply to that class and its subclasses, ahead of the
    // application palette.
    QApplication::setPalette(light, className);
  }
  // Applied after the light palettes exist, so the look has to override per-class palettes already
  // in place, not just set the default.
  Theme::applyApplicationLook(app);

  QWidget pane;
  pane.resize(200, 60);
  auto* picker = new QComboBox(&pane);
  picker->addItems({"Signature Line", "Minimal Peaks"});
  picker->setGeometry(10, 10, 160, 28);
  pane.show();
  QMenu menu;
  struct Case {
    const char* name;
    QPalette palette;
    QPalette::ColorRole role;
  } cases[] = {{"drop-down field", picker->palette(), QPalette::Button},
               {"drop-down text", picker->palette(), QPalette::ButtonText},
               {"drop-down list", picker->view()->palette(), QPalette::Base},
               {"drop-down list text", picker->view()->palette(), QPalette::Text},
               {"menu", menu.palette(), QPalette::Window}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.palette.color(c.role), app.palette().color(c.role));
  }
  const QImage field = viewtest::render(*picker);
  viewtest::savePng(field, "theme-drop-down");
  // The image holds only the picker, so (40, 3) falls inside its field; a pixel check catches a
  // style that paints a light fill even when the palette is dark.
  EXPECT_LT(viewtest::pixelAt(field, 40, 3).red(), 60);  // a dark field, not a light one
}

}  // namespace
}  // namespace dictello
