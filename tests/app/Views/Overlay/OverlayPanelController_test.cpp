// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Views/Overlay/OverlayPanelController.hpp"

#include "app/Composition/DictelloApp.hpp"

#include "app/Theme/Theme.hpp"
#include "app/Views/Overlay/DictationOverlayView.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace dictello {
namespace {

// Each case gives a usable-area frame as x, y, width, height, and the panel's expected top-left: x
// + width / 2 - 90 and y + height - 140. That puts the 180 by 60 card's bottom 80 above the
// frame's bottom. For the first case, 0 + 720 - 90 = 630 and 25 + 875 - 140 = 760. With width 1441
// the half is 720 in integer division, so x is still 630. A frame narrower than the card gives a
// negative x.
TEST(OverlayPanelPlacement, CentredEightyPointsAboveTheBottomOfTheUsableArea) {
  struct Case {
    const char* name;
    platform::Rect frame;
    QPoint origin;
  } cases[] = {
      {"below a top panel", {0, 25, 1440, 875}, {630, 760}},
      {"whole screen", {0, 0, 1440, 875}, {630, 735}},
      {"odd width rounds down", {0, 0, 1441, 900}, {630, 760}},
      {"second screen to the right", {1440, 0, 1920, 1080}, {2310, 940}},
      {"narrower than the card", {0, 0, 100, 200}, {-40, 60}},
  };
  // SCOPED_TRACE tags any failure with its case's name, since every case runs inside one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overlayPanelOrigin(c.frame), c.origin);
  }
}

// Members are built in declaration order, so the desktop exists before the state reads its user
// defaults. The optional controller, declared last, is destroyed first, before the state and
// desktop it was built from.
struct OverlayPanelTest : ::testing::Test {
  void SetUp() override { viewtest::application(); }
  // The compositor lambda reads the member each time it is called, so the value set just after
  // emplace is what later calls such as show() see. Each make() replaces any earlier controller.
  OverlayPanelController& make(bool compositing = false) {
    controller.emplace(state, desktop.clock, desktop.mainQueue, desktop.application,
                       [this] { return compositor; });
    compositor = compositing;
    return *controller;
  }
  testing::LogSandbox log;
  platform::FakeDesktop desktop;
  AppState state{desktop.userDefaults};
  bool compositor = false;
  std::optional<OverlayPanelController> controller;
};

// Checked straight after construction: the panel already exists at its fixed 180 by 60 size but is
// not shown, and the card fills it from the origin.
TEST_F(OverlayPanelTest, BuiltOnceHiddenAsAFramelessPanelThatNeverTakesFocus) {
  OverlayPanelController& overlay = make();
  QWidget& panel = overlay.panel();
  EXPECT_FALSE(overlay.isOnScreen());
  EXPECT_EQ(panel.size(), QSize(180, 60));
  const Qt::WindowFlags flags = panel.windowFlags();
  for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                              Qt::WindowDoesNotAcceptFocus, Qt::X11BypassWindowManagerHint})
    EXPECT_TRUE(flags.testFlag(flag)) << flag;
  EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(overlay.card().geometry(), QRect(0, 0, 180, 60));
}

// The frame 0, 0, 1440, 875 puts the panel at 720 - 90 = 630 and 875 - 140 = 735. Alpha starts at
// 0 on show and is exactly 1 once the 0.2 s fade has run.
TEST_F(OverlayPanelTest, ShowPlacesAndFadesIn) {
  desktop.application.setMainScreenVisibleFrame(platform::Rect{0, 0, 1440, 875});
  OverlayPanelController& overlay = make();
  overlay.show();
  EXPECT_TRUE(overlay.isOnScreen());
  EXPECT_EQ(overlay.panel().pos(), QPoint(630, 735));
  EXPECT_EQ(overlay.alpha(), 0.0);
  desktop.mainQueue.advance(0.1);
  EXPECT_NEAR(overlay.alpha(), 0.685, 1e-3);  // ease-out at half time
  desktop.mainQueue.advance(0.1);
  EXPECT_EQ(overlay.alpha(), 1.0);
  // A further second shows that the panel stays up on its own once faded in; only a hide takes it
  // down.
  desktop.mainQueue.advance(1.0);
  EXPECT_TRUE(overlay.isOnScreen());
  // The screen changed between two dictations: the next show follows it.
  desktop.application.setMainScreenVisibleFrame(platform::Rect{0, 30, 1280, 770});
  // 0 + 640 - 90 = 550 and 30 + 770 - 140 = 660, so show reads the frame again each time instead
  // of keeping the first placement.
  overlay.show();
  EXPECT_EQ(overlay.panel().pos(), QPoint(550, 660));
}

// With no visible frame to place the panel in, show leaves it off screen at alpha 0, and a hide on
// that panel changes nothing either.
TEST_F(OverlayPanelTest, NoScreenLeavesThePanelAsItWas) {
  desktop.application.setMainScreenVisibleFrame(std::nullopt);
  OverlayPanelController& overlay = make();
  overlay.show();
  desktop.mainQueue.advance(1.0);
  EXPECT_FALSE(overlay.isOnScreen());
  EXPECT_EQ(overlay.alpha(), 0.0);
  overlay.hide();
  desktop.mainQueue.advance(1.0);
  EXPECT_FALSE(overlay.isOnScreen());
}

// One timed step of a panel's life: what the owner asks, or what is checked then.
struct PanelStep {
  // Steps run through advanceTo, so the times must not decrease along a list. Several steps may
  // share one time and then run in list order.
  double at;  // seconds from the start
  // show, hide and notice call the controller; expect checks the fields below.
  enum { show, hide, notice, expect } what;
  // Compared on an expect step only.
  bool onScreen = false;
  double alpha = -1;         // checked when not negative
  bool noticeShown = false;  // checked for an expect
};

// Runs the steps on a panel of its own, on a desktop of its own.
void runOnAPanelOfItsOwn(const std::vector<PanelStep>& steps) {
  // A fresh desktop per list means each list's clock starts at zero and no earlier case's timers
  // or notice carry over. The compositor function always answers no, so only alpha is checked
  // here, never window opacity.
  platform::FakeDesktop fresh;
  fresh.application.setMainScreenVisibleFrame(platform::Rect{0, 0, 1440, 875});
  AppState freshState{fresh.userDefaults};
  OverlayPanelController overlay(freshState, fresh.clock, fresh.mainQueue, fresh.application,
                                 [] { return false; });
  for (const PanelStep& step : steps) {
    // advanceTo moves the clock to the step's absolute time, running every task due on the way, so
    // fades and notice timers progress between steps.
    fresh.mainQueue.advanceTo(step.at);
    SCOPED_TRACE(::testing::Message() << "at " << step.at);
    switch (step.what) {
      case PanelStep::show:
        overlay.show();
        break;
      case PanelStep::hide:
        overlay.hide();
        break;
      case PanelStep::notice:
        overlay.showNotice("NOT PASTED", "The text is on the clipboard");
        break;
      case PanelStep::expect:
        EXPECT_EQ(overlay.isOnScreen(), step.onScreen);
        if (step.alpha >= 0) {
          EXPECT_NEAR(overlay.alpha(), step.alpha, 2e-3);
        }
        // An empty notice title means no notice; the detail is compared only when a notice is
        // expected.
        EXPECT_EQ(overlay.card().noticeTitle().isEmpty(), !step.noticeShown);
        if (step.noticeShown) {
          EXPECT_EQ(overlay.card().noticeDetail(), "The text is on the clipboard");
        }
        break;
    }
  }
}

// From the cases: a show restarts the fade-in from 0 over 0.2 s, even on a fully shown panel. A
// hide fades from the current alpha to 0 over 0.15 s and the panel leaves the screen at its end; a
// later hide restarts that fade. A hide at 0.1 s starts from 0.685, so at 0.175 s, half the
// fade-out, alpha is 0.685 × (1 − 0.3154), and the panel is off at 0.25 s. An alpha of -1 skips
// the alpha check.
TEST_F(OverlayPanelTest, ShowAndHideSequences) {
  using Step = PanelStep;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"show twice: back to 0 and a new fade",
       {{0, Step::show},
        {0.2, Step::expect, true, 1.0},
        {0.2, Step::show},
        {0.2, Step::expect, true, 0.0},
        {0.3, Step::expect, true, 0.685},
        {0.4, Step::expect, true, 1.0}}},
      {"hide then show 0.1 s later: the show wins",
       {{0, Step::show},
        {0.5, Step::hide},
        {0.6, Step::show},
        {0.65, Step::expect, true, -1},
        {0.7, Step::expect, true, 0.685},
        {0.8, Step::expect, true, 1.0},
        {2.0, Step::expect, true, 1.0}}},
      {"show then hide before the fade-in ends",
       {{0, Step::show},
        {0.1, Step::hide},
        {0.1, Step::expect, true, 0.685},
        {0.175, Step::expect, true, 0.685 * (1 - 0.3154)},
        {0.2499, Step::expect, true, -1},
        {0.25, Step::expect, false, 0.0}}},
      {"two hides: off once the second fade ends",
       {{0, Step::show},
        {0.5, Step::hide},
        {0.55, Step::hide},
        {0.699, Step::expect, true, -1},
        {0.701, Step::expect, false, 0.0},
        {2.0, Step::expect, false, 0.0}}},
      {"hide while hidden", {{0, Step::hide}, {0.15, Step::expect, false, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runOnAPanelOfItsOwn(c.steps);
  }
}

// A notice is on screen, the panel fully shown, for two seconds: it brings the panel up
// when it is down, keeps it past a hide, and leaves a panel that a show wants.
TEST_F(OverlayPanelTest, ANoticeStaysTwoSecondsWhateverTheFadesAsk) {
  using Step = PanelStep;
  // The notice ends two seconds after its latest call. The panel, unless a show still wants it,
  // then fades out like a hide. A notice at 1.05 s holds until 3.05 s and the panel is off by 3.21
  // s. One at 0.5 s with a hide at 1.0 s holds until 2.5 s and is off by 2.66 s. A second notice
  // at 1.5 s moves the end from 2.0 to 3.5 s.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"on a hidden panel",
       {{0, Step::notice},
        {0.2, Step::expect, true, 1.0, true},
        {1.99, Step::expect, true, 1.0, true},
        {2.0, Step::expect, true, -1, false},
        {2.16, Step::expect, false, -1, false}}},
      {"while the panel fades out after a dictation",
       {{0, Step::show},
        {1.0, Step::hide},
        {1.05, Step::notice},
        {1.5, Step::expect, true, 1.0, true},
        {3.04, Step::expect, true, 1.0, true},
        {3.21, Step::expect, false, -1, false}}},
      {"a hide during the notice waits for its end",
       {{0, Step::show},
        {0.5, Step::notice},
        {1.0, Step::hide},
        {2.4, Step::expect, true, 1.0, true},
        {2.66, Step::expect, false, -1, false}}},
      {"a show during the notice keeps the panel",
       {{0, Step::notice},
        {1.0, Step::show},
        {2.0, Step::expect, true, -1, false},
        {5.0, Step::expect, true, -1, false}}},
      {"a second notice starts the two seconds again",
       {{0, Step::notice},
        {1.5, Step::notice},
        {3.4, Step::expect, true, 1.0, true},
        {3.5, Step::expect, true, -1, false},
        {3.7, Step::expect, false, -1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runOnAPanelOfItsOwn(c.steps);
  }
}

// Without a compositor, the panel's mask leaves out corner pixels such as 0, 0 and 179, 59 while
// keeping 10, 0 and the centre. Window opacity stays 1 mid-fade, so the fade shows only in alpha,
// and the hide still takes the panel off after 0.15 s.
TEST_F(OverlayPanelTest, WithoutACompositorTheCornersAreCutAndOpacityIsNotPainted) {
  desktop.application.setMainScreenVisibleFrame(platform::Rect{0, 0, 1440, 875});
  OverlayPanelController& overlay = make(false);
  overlay.show();
  desktop.mainQueue.advance(0.1);
  EXPECT_FALSE(overlay.isCompositing());
  const QRegion mask = overlay.panel().mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  EXPECT_FALSE(mask.contains(QPoint(179, 59)));
  EXPECT_TRUE(mask.contains(QPoint(10, 0)));
  EXPECT_TRUE(mask.contains(QPoint(90, 30)));
  EXPECT_EQ(overlay.panel().windowOpacity(), 1.0);
  overlay.hide();
  desktop.mainQueue.advance(0.15);
  EXPECT_FALSE(overlay.isOnScreen());
}

// With a compositor, no mask is set and window opacity tracks alpha within 0.02 mid-fade, reaching
// 1 once the 0.2 s fade is over.
TEST_F(OverlayPanelTest, WithACompositorTheWindowOpacityFollowsTheFade) {
  desktop.application.setMainScreenVisibleFrame(platform::Rect{0, 0, 1440, 875});
  OverlayPanelController& overlay = make(true);
  overlay.show();
  EXPECT_TRUE(overlay.isCompositing());
  EXPECT_TRUE(overlay.panel().mask().isEmpty());
  desktop.mainQueue.advance(0.1);
  EXPECT_NEAR(overlay.panel().windowOpacity(), overlay.alpha(), 0.02);
  desktop.mainQueue.advance(0.2);
  EXPECT_EQ(overlay.panel().windowOpacity(), 1.0);
  // Nothing runs once the fade is over.
  EXPECT_EQ(desktop.mainQueue.pendingCount(), 0u);
}

// The card's label follows the shared state's dictation status. After idle and a hide, the card
// stops ticking and the queue is empty, so no task is left running for the hidden panel.
TEST_F(OverlayPanelTest, TheCardFollowsTheStatusInsideThePanel) {
  desktop.application.setMainScreenVisibleFrame(platform::Rect{0, 0, 1440, 875});
  OverlayPanelController& overlay = make();
  state.setDictationStatus(DictationStatus::listening);
  overlay.show();
  desktop.mainQueue.advance(1.0);
  EXPECT_EQ(overlay.card().labelText(), "LISTENING");
  viewtest::savePng(viewtest::render(overlay.panel()), "overlay-panel-listening");
  state.setDictationStatus(DictationStatus::idle);
  overlay.hide();
  desktop.mainQueue.advance(1.0);
  EXPECT_FALSE(overlay.isOnScreen());
  EXPECT_FALSE(overlay.card().isTicking());
  EXPECT_EQ(desktop.mainQueue.pendingCount(), 0u);
}

TEST_F(OverlayPanelTest, TheApplicationShowsThePanelWhileADictationRuns) {
  desktop.application.setMainScreenVisibleFrame(platform::Rect{0, 0, 1440, 875});
  // Onboarding is marked complete in the user defaults before the application is built and
  // started.
  desktop.userDefaults.setBool(AppState::isOnboardingCompleteKey, true);
  auto service = std::make_shared<testsupport::ScriptedTranscriptionService>(desktop.userDefaults);
  DictelloApp app(desktop.services(), service);
  app.start();
  desktop.settle();
  QWidget* panel = nullptr;
  // The panel is found among Qt's top-level widgets by its object name, since the application owns
  // it.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "overlay") panel = widget;
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(panel->isVisible());
  // Only the status changes here, with no direct call to the panel, yet it shows at the same 630,
  // 735 placement.
  app.appState().setDictationStatus(DictationStatus::listening);
  desktop.settle();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->pos(), QPoint(630, 735));
  app.appState().setDictationStatus(DictationStatus::idle);
  desktop.settle();
  // The 0.2 s advance covers the 0.15 s fade-out after the status returns to idle.
  desktop.mainQueue.advance(0.2);
  EXPECT_FALSE(panel->isVisible());
}

}  // namespace
}  // namespace dictello
