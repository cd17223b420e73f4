#include "app/Theme/Theme.hpp"

#include "tests/app/Views/ViewTestSupport.hpp"

#include <QFontInfo>
#include <QStyle>

#include <gtest/gtest.h>

#include <limits>

namespace dictello {
namespace {

TEST(Theme, FontsArePixelSizedInterWithItsWeights) {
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

}  // namespace
}  // namespace dictello
