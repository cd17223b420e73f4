// A Qt window centred on an off-screen display of odd size, away from the origin: the
// window sits in the exact middle, and a pixel left over goes to the right and the bottom.
#include "platform/desktop/qt/QtWindow.hpp"
#include "tests/support/TempDir.hpp"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

QApplication& applicationOnAnOddScreen(const testsupport::TempDir& folder) {
  static int argc = 1;
  static char name[] = "dictello-test";
  static char* argv[] = {name, nullptr};
  const auto config = folder / "screens.json";
  testsupport::writeFile(config, R"({"screens":[{"name":"odd","x":10,"y":20,"width":1281,)"
                                 R"("height":801,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(QtWindowTest, CentresInTheExactMiddleOfTheAvailableArea) {
  testsupport::TempDir folder;
  applicationOnAnOddScreen(folder);
  struct Case {
    QSize size;
    QPoint expected;
  };
  // The available area is (10, 20) 1281 × 801.
  const Case cases[] = {
      {{480, 480}, {10 + 400, 20 + 160}},  // leftovers 801 and 321: the odd pixel right and below
      {{481, 481}, {10 + 400, 20 + 160}},  // leftovers 800 and 320
      {{480, 481}, {10 + 400, 20 + 160}},
      {{1281, 801}, {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    QWidget widget(nullptr, Qt::FramelessWindowHint);
    widget.setFixedSize(c.size);
    widget.move(0, 0);
    widget.show();
    platform::QtWindow(&widget).center();
    EXPECT_EQ(widget.frameGeometry().topLeft(), c.expected);
  }
}

}  // namespace
