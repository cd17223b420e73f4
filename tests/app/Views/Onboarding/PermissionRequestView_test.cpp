// The permission card on the fake desktop's virtual clock, off screen.
// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Views/Onboarding/PermissionRequestView.hpp"

#include "app/Theme/Theme.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>

#include <memory>
#include <string>

namespace dictello {
namespace {

// Fixture that builds one PermissionRequestView at a time on a FakeDesktop, so the card's repeated
// checks run on the fake main queue's virtual clock and a test moves time only by advancing that
// queue.
class PermissionRequestViewTest : public ::testing::Test {
 protected:
  PermissionRequestViewTest() {
    testsupport::widgetApplication();
    Theme::applyApplicationLook(*qApp);
  }

  // Builds a fresh card, replacing any earlier one: its check callback counts each call in checks
  // and returns the current answer, and its request callback counts presses in requests. Running
  // the queue until idle lets the card read its status on appearance before the test looks.
  void makeCard() {
    card = std::make_unique<PermissionRequestView>(
        "Microphone", "Dictello needs the microphone to hear you while you hold the key.",
        "Audio stays on this machine.",
        [this] {
          ++checks;
          return answer;
        },
        [this] { ++requests; }, desktop.clock, desktop.mainQueue);
    card->resize(400, 360);
    card->show();
    desktop.mainQueue.runUntilIdle();
  }
  // True only when the named child exists and is visible relative to the card itself.
  bool shown(const char* name) {
    auto* w = card->findChild<QWidget*>(QString::fromLatin1(name));
    return w != nullptr && w->isVisibleTo(card.get());
  }
  QString buttonText() {
    return card->findChild<QAbstractButton*>(QStringLiteral("permissionButton"))->text();
  }
  void press() { card->findChild<QAbstractButton*>(QStringLiteral("permissionButton"))->click(); }
  // Advances virtual time by one second so animations settle, then renders the card at device
  // pixel ratio 2 onto the theme background and writes it as a PNG.
  void save(const char* name) {
    desktop.mainQueue.advance(1.0);
    QCoreApplication::processEvents();
    QImage image(card->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Theme::background());
    card->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    viewtest::savePng(image, std::string("permission-") + name);
  }

  platform::FakeDesktop desktop;
  // Steers what the next check returns; tests change it between steps.
  PermissionStatus answer = PermissionStatus::notDetermined;
  int checks = 0;
  int requests = 0;
  std::unique_ptr<PermissionRequestView> card;
};

// Each case builds a new card, which must show what was read on appearance: the granted label
// alone when granted, otherwise the button with its own label.
TEST_F(PermissionRequestViewTest, TheCardShowsTheStatusReadAtAppearance) {
  struct Case {
    PermissionStatus status;
    bool granted;
    const char* button;
    const char* png;
  };
  const Case cases[] = {
      {PermissionStatus::granted, true, "", "granted"},
      {PermissionStatus::denied, false, "Open Settings", "denied"},
      {PermissionStatus::notDetermined, false, "Grant Access", "not-determined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png);
    answer = c.status;
    makeCard();
    EXPECT_EQ(card->status(), c.status);
    EXPECT_EQ(shown("grantedLabel"), c.granted);
    EXPECT_EQ(shown("permissionButton"), !c.granted);
    if (!c.granted) {
      EXPECT_EQ(buttonText().toStdString(), c.button);
    }
    save(c.png);
  }
}

TEST_F(PermissionRequestViewTest, APressRequestsAndChecksUntilGranted) {
  makeCard();
  // Reset after makeCard so the check made on appearance is not counted.
  checks = 0;
  press();
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(card->isChecking());
  save("checking");
  // Checks are 1.5 s apart, so after 3 s exactly two have run.
  desktop.mainQueue.advance(1.5 * 2);
  EXPECT_EQ(checks, 2);
  answer = PermissionStatus::granted;
  // The third check sees granted and ends the loop; 60 more seconds add no check.
  desktop.mainQueue.advance(1.5);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(card->status(), PermissionStatus::granted);
  EXPECT_FALSE(card->isChecking());
  EXPECT_TRUE(shown("grantedLabel"));
  desktop.mainQueue.advance(60);
  EXPECT_EQ(checks, 3);
}

TEST_F(PermissionRequestViewTest, ALoopEndsAfterTwentyOneChecksAndEachPressHasItsOwn) {
  makeCard();
  checks = 0;
  press();
  desktop.mainQueue.advance(5.0);
  press();
  EXPECT_EQ(card->runningLoops(), 2u);
  // The first loop's 21st check is 31.5 s after its press.
  desktop.mainQueue.advance(31.5 - 5.0);
  EXPECT_EQ(card->runningLoops(), 1u);
  EXPECT_FALSE(card->isChecking());
  EXPECT_EQ(card->status(), PermissionStatus::notDetermined);
  // The second press came at 5 s, so its loop's 21st check falls at 36.5 s.
  desktop.mainQueue.advance(5.0);
  EXPECT_EQ(card->runningLoops(), 0u);
  // Each loop ran its 21 checks without seeing a grant: 2 × 21 = 42.
  EXPECT_EQ(checks, 42);
}

TEST_F(PermissionRequestViewTest, TheLoopsStopWithTheCard) {
  makeCard();
  press();
  press();
  // Destroying the card must end both loops: no check runs afterwards and the queue records no
  // exception from a callback.
  card.reset();
  checks = 0;
  desktop.mainQueue.advance(60);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(desktop.mainQueue.droppedExceptions(), 0u);
}

}  // namespace
}  // namespace dictello
