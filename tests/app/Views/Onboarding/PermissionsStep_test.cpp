/*
 * Tests the accessibility step of onboarding, driving a PermissionsStepView over a
 * PermissionService and the rig's step model on a fake desktop whose clock and main queue are
 * advanced by hand. The step reads trust when it is created; pressing the grant button prompts and
 * starts a poll that ticks every 1.5 s. The poll is held by the model, not the step, so it
 * outlives the step and a step built later shows the model's state. Once a tick sees trust, the
 * model stores a resume value, the step shows restarting, a new instance is spawned 1.5 s later
 * and the running one quits 0.5 s after that.
 */
#include "tests/app/Views/Onboarding/OnboardingRig.hpp"

#include "app/Services/PermissionService.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "app/Views/Onboarding/PermissionsStepView.hpp"
#include "app/Views/Onboarding/StepText.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dictello {
namespace {

using State = PermissionsStepView::DisplayState;
// Key under which the model stores the step to resume at; the tests read it from the fake user
// defaults.
constexpr auto resumeKey = AccessibilityStepModel::resumeStepKey;

// Adds a PermissionService over the fake desktop's accessibility and microphone access;
// alreadyGranted counts calls of the callback the step gets for continuing when trust was already
// there.
struct StepRig : testing::OnboardingRig {
  PermissionService permissions{desktop.accessibilityAccess, desktop.microphoneAccess};
  int alreadyGranted = 0;

  // Each call builds a new step over the same service and model, so what the model holds carries
  // over between steps in one test.
  std::unique_ptr<PermissionsStepView> makeStep() {
    auto step = std::make_unique<PermissionsStepView>(
        permissions, model, desktop.clock, desktop.mainQueue, [this] { ++alreadyGranted; });
    step->resize(OnboardingView::kSize, OnboardingView::kSize);  // the window's own size
    step->show();
    return step;
  }
  std::string text(QWidget& step, const char* name) {
    return step.findChild<StepText*>(name)->text().toStdString();
  }
  // nullopt when the key is absent, so a test can tell a removed or never written value from a
  // stored one.
  std::optional<std::int64_t> resumeValue() const {
    if (!desktop.userDefaults.contains(resumeKey)) return std::nullopt;
    return desktop.userDefaults.integer(resumeKey);
  }
  // Relaunch attempts and quits on the fake application; a relaunch that fails still counts as a
  // spawn.
  std::size_t spawns() const { return desktop.application.newInstanceCount(); }
  std::size_t quits() const { return desktop.application.terminateCount(); }
};

TEST(PermissionsStep, TrustedAlreadyOffersContinueWithoutARelaunch) {
  StepRig rig;
  rig.desktop.accessibilityAccess.setTrusted(true);
  auto step = rig.makeStep();
  EXPECT_EQ(step->displayState(), State::granted);
  EXPECT_EQ(rig.text(*step, "title"), "Accessibility Access");
  EXPECT_EQ(rig.text(*step, "message"), "Accessibility access is enabled.");
  EXPECT_FALSE(step->findChild<QWidget*>("grantButton")->isVisible());
  // After one second the dot's spring has settled at the granted opacity of 0.8.
  rig.desktop.mainQueue.advance(1.0);
  EXPECT_NEAR(step->dotOpacity(), 0.8, 0.01);
  ASSERT_TRUE(rig.press(*step, "continueButton"));
  EXPECT_EQ(rig.alreadyGranted, 1);
  // Ten more seconds show that continuing from an already granted state starts no poll, stores no
  // resume value, spawns nothing and never prompts.
  rig.desktop.mainQueue.advance(10);
  EXPECT_FALSE(rig.model.isPolling());
  EXPECT_FALSE(rig.resumeValue());
  EXPECT_EQ(rig.spawns(), 0u);
  EXPECT_EQ(rig.desktop.accessibilityAccess.promptCount(), 0u);
}

TEST(PermissionsStep, TrustGrantedWhileWaitingRelaunchesIntoTheWarmupStep) {
  StepRig rig;
  auto& queue = rig.desktop.mainQueue;
  rig.desktop.accessibilityAccess.setTrusted(false);
  auto step = rig.makeStep();
  EXPECT_EQ(step->displayState(), State::notGranted);
  EXPECT_EQ(rig.text(*step, "message"),
            "Dictello needs Accessibility access to detect\nyour hotkey and insert text at your "
            "cursor.");
  EXPECT_EQ(rig.text(*step, "note"), "This is the only system permission required.");
  auto* grant = step->findChild<QAbstractButton*>("grantButton");
  EXPECT_EQ(grant->text(), "Grant Access");

  // Pressed at 0, then three more times while waiting: four prompts, one poll.
  ASSERT_TRUE(rig.press(*step, "grantButton"));
  EXPECT_EQ(step->displayState(), State::polling);
  EXPECT_EQ(grant->text(), "Waiting...");
  // Each extra press prompts again but starts no second poll, so the first tick stays 1.5 s after
  // the first press.
  for (int i = 0; i < 3; ++i) {
    queue.advance(0.1);
    ASSERT_TRUE(rig.press(*step, "grantButton"));
  }
  EXPECT_EQ(rig.desktop.accessibilityAccess.promptCount(), 4u);

  // Granted in the desktop's settings a moment after the first press; seen at the first
  // tick, 1.5 s after the first press (the poll started then).
  rig.desktop.accessibilityAccess.setTrusted(true);
  // Trust set at 0.3 s is not seen at 1.499, only at the tick at 1.5.
  queue.advanceTo(1.499);
  EXPECT_EQ(step->displayState(), State::polling);
  queue.advanceTo(1.5);
  EXPECT_EQ(step->displayState(), State::restarting);
  EXPECT_TRUE(step->accessibilityGranted());
  EXPECT_FALSE(step->isPolling());
  EXPECT_EQ(rig.text(*step, "title"), "Restarting...");
  EXPECT_EQ(rig.text(*step, "message"),
            "Activating hotkey detection.\nThe app will reopen in a moment.");
  EXPECT_TRUE(step->findChild<QWidget*>("restartSpinner")->isVisible());
  EXPECT_FALSE(grant->isVisible());
  // The resume value is written when trust is seen, before any relaunch.
  EXPECT_EQ(rig.resumeValue(), 3);
  EXPECT_FALSE(rig.model.isPolling());

  // Spawn at 1.5 + 1.5 = 3.0 s, quit 0.5 s later at 3.5 s, and neither a moment earlier.
  queue.advanceTo(2.999);
  EXPECT_EQ(rig.spawns(), 0u);
  queue.advanceTo(3.0);
  EXPECT_EQ(rig.spawns(), 1u);
  queue.advanceTo(3.499);
  EXPECT_EQ(rig.quits(), 0u);
  queue.advanceTo(3.5);
  EXPECT_EQ(rig.quits(), 1u);
  queue.advance(10);
  EXPECT_EQ(rig.spawns(), 1u);
  EXPECT_EQ(rig.resumeValue(), 3);  // for the new instance
}

TEST(PermissionsStep, AFailedRelaunchLeavesTheInstanceRunningAtTheGrantedState) {
  StepRig rig;
  auto& queue = rig.desktop.mainQueue;
  rig.desktop.accessibilityAccess.setTrusted(false);
  // The fake application's new-instance call will fail.
  rig.desktop.application.setNewInstanceFails(true);
  auto step = rig.makeStep();
  rig.press(*step, "grantButton");
  rig.desktop.accessibilityAccess.setTrusted(true);
  queue.advanceTo(1.5);
  EXPECT_EQ(step->displayState(), State::restarting);
  queue.advanceTo(3.0);
  // The spawn was attempted; on its failure the step returns to granted, the resume value is
  // removed, nothing quits and one line goes to the system log.
  EXPECT_EQ(rig.spawns(), 1u);
  EXPECT_EQ(step->displayState(), State::granted);
  EXPECT_EQ(rig.text(*step, "title"), "Accessibility Access");
  EXPECT_TRUE(step->findChild<QWidget*>("continueButton")->isVisible());
  EXPECT_FALSE(rig.resumeValue());
  queue.advance(10);
  EXPECT_EQ(rig.quits(), 0u);
  EXPECT_EQ(rig.log.systemLog.lines().size(), 1u);
  ASSERT_TRUE(rig.press(*step, "continueButton"));
  EXPECT_EQ(rig.alreadyGranted, 1);
}

TEST(PermissionsStep, ThePollOutlivesTheStepAndANewStepShowsTheRestart) {
  StepRig rig;
  auto& queue = rig.desktop.mainQueue;
  rig.desktop.accessibilityAccess.setTrusted(false);
  {
    auto step = rig.makeStep();
    rig.press(*step, "grantButton");
    queue.advance(2.0);  // one tick: still untrusted
  }
  // Destroying the step leaves the model's poll running.
  EXPECT_TRUE(rig.model.isPolling());

  // A window opened again while waiting: a fresh step, and no second poll.
  {
    auto again = rig.makeStep();
    EXPECT_EQ(again->displayState(), State::notGranted);
    rig.press(*again, "grantButton");
    EXPECT_EQ(again->displayState(), State::polling);
  }
  rig.desktop.accessibilityAccess.setTrusted(true);
  queue.advanceTo(3.0);  // the tick that sees trust, with no step on screen
  EXPECT_TRUE(rig.model.isRestarting());
  EXPECT_EQ(rig.resumeValue(), 3);
  // A step created while the model is restarting shows restarting at once.
  auto during = rig.makeStep();
  EXPECT_EQ(during->displayState(), State::restarting);
  // Same timing as with a step on screen: spawn at 3.0 + 1.5 = 4.5 s, quit at 5.0 s.
  queue.advanceTo(4.5);
  EXPECT_EQ(rig.spawns(), 1u);
  queue.advanceTo(5.0);
  EXPECT_EQ(rig.quits(), 1u);
}

TEST(PermissionsStep, GrantedAndRestartingAnimateTheWholeStackOnTheSpring) {
  // The spring's progress 0.05, 0.1 and 0.3 s after a change.
  constexpr double at005 = 0.198, at01 = 0.509, at03 = 0.996;
  // Maps spring progress to dot opacity, from 0.15 dim to 0.8 granted; progress 0.509 gives 0.15 +
  // 0.65 × 0.509 ≈ 0.481.
  auto dotAt = [](double progress) { return 0.15 + (0.8 - 0.15) * progress; };
  StepRig rig;
  auto& queue = rig.desktop.mainQueue;

  // Coming on screen trusted: from the dim, untrusted look to the granted one.
  rig.desktop.accessibilityAccess.setTrusted(true);
  // Created trusted, the step starts from the untrusted look, so dot, text and controls all begin
  // their spring at creation time 0.
  auto trusted = rig.makeStep();
  queue.advanceTo(0.05);
  EXPECT_NEAR(trusted->dotOpacity(), dotAt(at005), 0.005);
  EXPECT_NEAR(trusted->textOpacity(), at005, 0.005);
  EXPECT_NEAR(trusted->controlOpacity(), at005, 0.005);
  queue.advanceTo(0.3);
  EXPECT_NEAR(trusted->textOpacity(), at03, 0.005);
  queue.advanceTo(1.0);
  // By 1 s the spring has reached exactly 1.0, not only approximately.
  EXPECT_EQ(trusted->textOpacity(), 1.0);
  EXPECT_EQ(trusted->controlOpacity(), 1.0);
  trusted.reset();

  // Waiting alone swaps the button's label at once; the restart animates.
  rig.desktop.accessibilityAccess.setTrusted(false);
  auto step = rig.makeStep();
  // Time goes on from 1.0; the press comes at 2.0, so the poll's first tick falls at 3.5.
  queue.advanceTo(2.0);
  EXPECT_EQ(step->textOpacity(), 1.0);
  rig.press(*step, "grantButton");
  EXPECT_EQ(step->textOpacity(), 1.0);
  EXPECT_EQ(step->controlOpacity(), 1.0);
  rig.desktop.accessibilityAccess.setTrusted(true);
  queue.advanceTo(3.5);  // the tick that sees trust
  ASSERT_EQ(step->displayState(), State::restarting);
  // Entering restarting drops the text to 0 and springs it back; 0.1 s later it stands at the
  // spring's 0.1 s progress.
  EXPECT_EQ(step->textOpacity(), 0.0);
  queue.advanceTo(3.6);
  EXPECT_NEAR(step->dotOpacity(), dotAt(at01), 0.005);
  EXPECT_NEAR(step->textOpacity(), at01, 0.005);
  EXPECT_NEAR(step->controlOpacity(), at01, 0.005);
  testing::renderAndSave(*step, "permissions-to-restarting");
  queue.advanceTo(3.8);
  EXPECT_NEAR(step->textOpacity(), at03, 0.005);
  EXPECT_NEAR(step->dotOpacity(), dotAt(at03), 0.005);
}

// The widget has at least the size its content asks for (a text block's lines fit its
// width and all of them its height) and lies inside the step.
::testing::AssertionResult liesWholeInside(const QWidget& step, const QWidget& widget) {
  // The widget's rectangle in the step's coordinates, so it can be compared with step.rect().
  const QRect area(widget.mapTo(&step, QPoint(0, 0)), widget.size());
  const QSize needed = widget.sizeHint();
  // Narrower or lower than its size hint means its content is cut.
  if (widget.width() < needed.width() || widget.height() < needed.height()) {
    return ::testing::AssertionFailure()
           << widget.objectName().toStdString() << " is " << widget.width() << "x"
           << widget.height() << ", its content needs " << needed.width() << "x" << needed.height();
  }
  if (!step.rect().contains(area)) {
    return ::testing::AssertionFailure()
           << widget.objectName().toStdString() << " at (" << area.x() << ", " << area.y() << ") "
           << area.width() << "x" << area.height() << " leaves the step of " << step.width() << "x"
           << step.height();
  }
  return ::testing::AssertionSuccess();
}

TEST(PermissionsStep, AnUntrustedDesktopsReasonIsSaidUnderTheControlWhileThePollGoesOn) {
  using Cause = platform::UntrustedReason::Cause;
  struct Case {
    const char* name;
    std::optional<platform::UntrustedReason> reason;  // none: untrusted, no cause known
    const char* advice;                               // nullptr: nothing under the control
  };
  const Case cases[] = {
      {"wayland", platform::UntrustedReason{Cause::waylandSession, {}},
       "This is a Wayland session, where Dictello cannot see the hotkey.\n"
       "Log in to an X11 session, e.g. \"GNOME on Xorg\" at the login screen."},
      {"no-display", platform::UntrustedReason{Cause::noDisplay, {}},
       "No X display is set (DISPLAY is empty).\nStart Dictello from an X11 desktop session."},
      {"display-unavailable", platform::UntrustedReason{Cause::displayUnavailable, ":7"},
       "The X display \":7\" cannot be opened.\nStart Dictello from an X11 desktop session."},
      {"no-xinput", platform::UntrustedReason{Cause::noXInput21, ":7"},
       "The X server of display \":7\" lacks XInput 2.1, which the hotkey needs.\n"
       "Use an X server that offers it, such as a current Xorg."},
      {"no-xtest", platform::UntrustedReason{Cause::noXTest, ":7"},
       "The X server of display \":7\" lacks XTEST, which pasting needs.\n"
       "Turn on the XTEST extension in the X server's settings."},
      {"no cause known", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRig rig;
    // A known cause goes through setUntrusted; the case with no cause is plain untrusted and must
    // show no advice.
    if (c.reason) {
      rig.desktop.accessibilityAccess.setUntrusted(*c.reason);
    } else {
      rig.desktop.accessibilityAccess.setTrusted(false);
    }
    auto step = rig.makeStep();
    auto* advice = step->findChild<StepText*>("untrustedAdvice");
    auto* grant = step->findChild<QWidget*>("grantButton");
    ASSERT_NE(advice, nullptr);
    EXPECT_EQ(advice->isVisible(), c.advice != nullptr);
    if (c.advice) {
      QCoreApplication::processEvents();  // the layouts as a window on screen has them
      EXPECT_EQ(advice->text().toStdString(), c.advice);
      // The advice's top must be at or below the button's bottom edge, both mapped into the step.
      EXPECT_GE(advice->mapTo(step.get(), QPoint(0, 0)).y(),
                grant->mapTo(step.get(), QPoint(0, grant->height())).y());
      // Every line is drawn whole, inside the step, and the button keeps its height.
      EXPECT_EQ(advice->lines().size(), QString(c.advice).split('\n').size());
      EXPECT_TRUE(liesWholeInside(*step, *advice));
      EXPECT_TRUE(liesWholeInside(*step, *grant));
      testing::renderAndSave(*step, std::string("permissions-untrusted-") + c.name);
    }

    // Waiting keeps saying so, and a desktop that becomes trusted still moves the step on.
    ASSERT_TRUE(rig.press(*step, "grantButton"));
    EXPECT_EQ(step->displayState(), State::polling);
    EXPECT_EQ(advice->isVisible(), c.advice != nullptr);
    rig.desktop.mainQueue.advanceTo(1.5);
    EXPECT_EQ(step->displayState(), State::polling);
    // Trust set after the 1.5 s tick is seen at the 3.0 tick, which also hides the advice.
    rig.desktop.accessibilityAccess.setTrusted(true);
    rig.desktop.mainQueue.advanceTo(3.0);
    EXPECT_EQ(step->displayState(), State::restarting);
    EXPECT_FALSE(advice->isVisible());
  }
}

TEST(PermissionsStep, RenderedAtEachState) {
  StepRig rig;
  rig.desktop.accessibilityAccess.setTrusted(false);
  auto step = rig.makeStep();
  const auto* button = step->findChild<QAbstractButton*>("grantButton");
  ASSERT_NE(button, nullptr);
  const QWidget* dot = step->findChild<QWidget*>("statusDot");
  ASSERT_NE(dot, nullptr);
  // Alpha of the rendered image sampled at the dot's centre mapped into the step's coordinates.
  auto dotAlpha = [&](const QImage& image) {
    const QPoint centre = dot->mapTo(step.get(), dot->rect().center());
    return viewtest::pixelAt(image, centre.x() + 0.5, centre.y() + 0.5).alpha();
  };
  // Before the grant: the control offers it and the dot is dim.
  const QImage notGranted = testing::renderAndSave(*step, "permissions-not-granted");
  EXPECT_EQ(button->text().toStdString(), "Grant Access");
  // Below 150 of 255 counts as dim.
  EXPECT_LT(dotAlpha(notGranted), 150);
  // While polling: the control says so, the dot stays dim.
  rig.press(*step, "grantButton");
  const QImage waiting = testing::renderAndSave(*step, "permissions-waiting");
  EXPECT_EQ(button->text().toStdString(), "Waiting...");
  EXPECT_LT(dotAlpha(waiting), 150);
  // Trusted: the dot springs to 0.8 white, so its centre is bright.
  rig.desktop.accessibilityAccess.setTrusted(true);
  // The tick at 1.5 s sees trust; by 2.5 s the spring has run 1 s, so the dot is near 0.8 and its
  // centre bright.
  rig.desktop.mainQueue.advanceTo(1.5);
  rig.desktop.mainQueue.advanceTo(2.5);
  const QImage restarting = testing::renderAndSave(*step, "permissions-restarting");
  EXPECT_GT(dotAlpha(restarting), 150);
}

}  // namespace
}  // namespace dictello
