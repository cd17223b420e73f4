/*
 * Drives the onboarding view through its steps on the fake desktop. FlowRig extends the onboarding
 * rig, which is also the host that counts completions, and opens a view with that host or with
 * none; settle advances the fake main queue 2 s, enough here for a step's slide to finish. The
 * cases cover where a stored step resumes, the slide and step marks that Continue starts, the way
 * on from the Accessibility step, painting mid-slide, reopening through the scene manager,
 * completion, line breaking, a hostless window's poll and renders of every step.
 */
#include "tests/app/Views/Onboarding/OnboardingRig.hpp"

#include "app/Composition/OnboardingWindow.hpp"
#include "app/Composition/SceneManager.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Views/Kit/CrossFade.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "app/Views/Onboarding/PermissionsStepView.hpp"
#include "app/Views/Onboarding/StepText.hpp"
#include "tests/support/QtMessageCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dictello {
namespace {

constexpr auto resumeKey = AccessibilityStepModel::resumeStepKey;

struct FlowRig : testing::OnboardingRig {
  // The host may be null; the view is shown at once so visibility checks see it on screen.
  std::unique_ptr<OnboardingView> open(OnboardingHost* host) {
    auto view = std::make_unique<OnboardingView>(transcription, desktop.services(), host);
    view->show();
    return view;
  }
  std::unique_ptr<OnboardingView> open() { return open(this); }
  std::string stepName(const OnboardingView& view) {
    return view.stepView() ? view.stepView()->objectName().toStdString() : "";
  }
  void settle() { desktop.mainQueue.advance(2.0); }
};

// A stored step from 1 to 3 is used and then removed from the user defaults. Zero, negatives and
// values of other kinds are ignored and left as found, while 7, past the last step, is removed and
// the flow starts at 0. Text holding an integer counts as that integer.
TEST(OnboardingView, ResumesAtTheStoredStep) {
  using platform::DefaultsValue;
  struct Case {
    const char* name;
    std::optional<DefaultsValue> stored;
    int step;
    std::optional<DefaultsValue> storedAfter;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, 0, std::nullopt},
      {"after a relaunch", std::int64_t{3}, 3, std::nullopt},
      {"privacy", std::int64_t{1}, 1, std::nullopt},
      {"Accessibility", std::int64_t{2}, 2, std::nullopt},
      {"zero is ignored and kept", std::int64_t{0}, 0, std::int64_t{0}},
      {"negative is ignored and kept", std::int64_t{-1}, 0, std::int64_t{-1}},
      {"past the last step starts over", std::int64_t{7}, 0, std::nullopt},
      // Read back from the settings file, where every value is text.
      {"an integer in text", std::string("2"), 2, std::nullopt},
      // Of another kind: read as nothing stored, and left as it is.
      {"a Boolean", true, 0, true},
      {"a fraction", 2.5, 0, 2.5},
      {"a word", std::string("yes"), 0, std::string("yes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    if (c.stored) rig.desktop.userDefaults.setValue(resumeKey, *c.stored);
    auto view = rig.open();
    EXPECT_EQ(view->currentStep(), c.step);
    EXPECT_FALSE(view->isTransitioning());  // the first step shows without a slide
    EXPECT_EQ(view->markWidth(c.step), 16);
    // Only the first two steps show Continue.
    EXPECT_EQ(view->findChild<QWidget*>("continueButton")->isVisible(), c.step < 2);
    EXPECT_EQ(rig.desktop.userDefaults.value(resumeKey), c.storedAfter);
  }
}

TEST(OnboardingView, ContinueWalksTheFirstStepsAndGivesWayToAPlaceholder) {
  FlowRig rig;
  auto view = rig.open();
  EXPECT_EQ(rig.stepName(*view), "welcomeStep");
  ASSERT_TRUE(rig.press(*view, "continueButton"));
  // The step number changes on the press itself, before any time passes; the slide and marks
  // follow as the queue runs.
  EXPECT_EQ(view->currentStep(), 1);
  rig.desktop.mainQueue.advance(0.1);
  EXPECT_TRUE(view->isTransitioning());
  // The marks spring: partway at +0.1 s, settled at 16 and 4 later.
  EXPECT_GT(view->markWidth(1), 4);
  EXPECT_LT(view->markWidth(1), 16);
  rig.settle();
  EXPECT_FALSE(view->isTransitioning());
  EXPECT_EQ(rig.stepName(*view), "privacyStep");
  ASSERT_TRUE(rig.press(*view, "continueButton"));
  rig.settle();
  EXPECT_EQ(view->currentStep(), 2);
  EXPECT_EQ(rig.stepName(*view), "permissionsStep");
  // On the Accessibility step the current mark is 16 wide at opacity 0.6, and every other mark 4
  // wide at 0.1.
  EXPECT_NEAR(view->markWidth(2), 16, 0.01);
  EXPECT_NEAR(view->markOpacity(2), 0.6, 0.01);
  for (int other : {0, 1, 3}) {
    EXPECT_NEAR(view->markWidth(other), 4, 0.01);
    EXPECT_NEAR(view->markOpacity(other), 0.1, 0.01);
  }
  EXPECT_FALSE(view->findChild<QWidget*>("continueButton")->isVisible());
  // The placeholder, 36 high, is shown where the hidden Continue button was.
  auto* placeholder = view->findChild<QWidget*>("continuePlaceholder");
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_EQ(placeholder->height(), 36);
}

TEST(OnboardingView, TrustInPlaceLeadsToTheWarmupStepInTheSameWindow) {
  FlowRig rig;
  rig.desktop.userDefaults.setInteger(resumeKey, 2);
  auto view = rig.open();
  ASSERT_EQ(rig.stepName(*view), "permissionsStep");
  // This Continue belongs to the step view; it moves on within the same window, and the fake
  // application starts no new instance.
  ASSERT_TRUE(rig.press(*view->stepView(), "continueButton"));
  rig.settle();
  EXPECT_EQ(view->currentStep(), 3);
  EXPECT_EQ(rig.stepName(*view), "warmup");
  EXPECT_NEAR(view->markWidth(3), 16, 0.01);
  EXPECT_EQ(rig.desktop.application.newInstanceCount(), 0u);
}

TEST(OnboardingView, TheSlideIntoTheWarmupPaintsWithoutPainterWarnings) {
  // While the step slides in, the warm-up fades to its next panel (the microphone answers
  // mid-slide) and dims its waveform: every frame, painted on screen and into an image,
  // shows both changes and prints nothing.
  FlowRig rig;
  rig.desktop.userDefaults.setInteger(resumeKey, 2);
  rig.desktop.microphoneAccess.setStatus(platform::MicrophoneAuthorization::notDetermined);
  auto view = rig.open();
  // Messages are captured only from here, after the view was opened.
  testsupport::QtMessageCapture messages;
  ASSERT_TRUE(rig.press(*view->stepView(), "continueButton"));
  ASSERT_TRUE(view->isTransitioning());
  int frames = 0;
  // Each frame processes events, renders, then advances the queue by 1/60 s; the cap of 120
  // frames, 2 s, ends the loop if the slide never finishes.
  for (; view->isTransitioning() && frames < 120; ++frames) {
    if (frames == 6) {
      auto* grant = view->stepView()->findChild<QAbstractButton*>("allowMicrophoneButton");
      ASSERT_NE(grant, nullptr);
      grant->click();
    }
    QCoreApplication::processEvents();
    const QImage image = viewtest::render(*view);
    if (frames == 10) {
      testing::renderAndSave(*view, "onboarding-slide-into-warmup");
      auto* panels = view->stepView()->findChild<Kit::CrossFade*>();
      ASSERT_NE(panels, nullptr);
      EXPECT_TRUE(panels->isTransitioning());
      // The next panel's white button is on its way in: lit, but not at full strength.
      const QWidget* button = view->stepView()->findChild<QWidget*>("downloadButton");
      ASSERT_NE(button, nullptr);
      const QPoint centre = button->mapTo(view.get(), button->rect().center());
      // The button's centre, mapped into the view, is sampled; a red between 20 and 240 means the
      // white is only partly faded in.
      const int red = viewtest::pixelAt(image, centre.x(), centre.y() + 0.5).red();
      EXPECT_GT(red, 20);
      EXPECT_LT(red, 240);
    }
    rig.desktop.mainQueue.advance(1.0 / 60);
  }
  EXPECT_FALSE(view->isTransitioning());
  // The slide lasted past frame 10, so the mid-fade checks above did run.
  EXPECT_GT(frames, 10);
  EXPECT_THAT(messages.texts(), ::testing::IsEmpty());
}

TEST(OnboardingView, AWindowOpenedAgainStartsAtTheFirstStep) {
  FlowRig rig;
  SceneManager scenes(rig.desktop.application);
  // The factory builds a fresh window and view each time the onboarding window is opened.
  scenes.registerWindow(std::string(WindowIdentifiers::onboarding), [&] {
    return std::make_unique<OnboardingWindow>(
        std::make_unique<OnboardingView>(rig.transcription, rig.desktop.services(), &rig));
  });
  auto openView = [&] {
    QWidget* window = scenes.openWindow(WindowIdentifiers::onboarding);
    return window ? window->findChild<OnboardingView*>() : nullptr;
  };
  auto close = [&] {
    scenes.dismissWindow(WindowIdentifiers::onboarding);
    // Dismissing posts the window's deletion; running deferred deletes destroys it before the next
    // open.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };

  rig.desktop.userDefaults.setInteger(resumeKey, 3);
  OnboardingView* first = openView();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->currentStep(), 3);
  close();
  OnboardingView* second = openView();
  ASSERT_NE(second, nullptr);
  // As in the resume cases, the first view removed the stored 3, so the second starts at 0.
  EXPECT_EQ(second->currentStep(), 0);
  ASSERT_TRUE(rig.press(*second, "continueButton"));
  EXPECT_EQ(second->currentStep(), 1);
  close();
  // Progress made with Continue is not stored, so a window opened again is back at step 0.
  OnboardingView* third = openView();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->currentStep(), 0);
  EXPECT_EQ(third->window()->size(), QSize(480, 480));
  close();
}

TEST(OnboardingView, GetStartedInTheWarmupCompletesThroughTheHostOncePerPress) {
  for (bool withHost : {true, false}) {
    SCOPED_TRACE(withHost ? "with a host" : "without one");
    FlowRig rig;
    rig.desktop.userDefaults.setInteger(resumeKey, 3);
    rig.desktop.microphoneAccess.setStatus(platform::MicrophoneAuthorization::authorized);
    auto view = withHost ? rig.open() : rig.open(nullptr);
    ASSERT_EQ(rig.stepName(*view), "warmup");
    ASSERT_TRUE(rig.press(*view->stepView(), "downloadButton"));
    // The desktop's settle lets the fake services finish preparing, then the queue runs 2 s more.
    rig.desktop.settle();
    rig.settle();
    EXPECT_EQ(rig.completions, 0) << "a finished preparation completes nothing by itself";
    ASSERT_TRUE(rig.press(*view->stepView(), "getStartedButton"));
    EXPECT_EQ(rig.completions, withHost ? 1 : 0);
    ASSERT_TRUE(rig.press(*view->stepView(), "getStartedButton"));
    EXPECT_EQ(rig.completions, withHost ? 2 : 0);
  }
}

TEST(OnboardingView, ThePrivacyStepsTextsKeepTheLinesTheyAreWrittenIn) {
  FlowRig rig;
  rig.desktop.userDefaults.setInteger(resumeKey, 1);
  auto view = rig.open();
  ASSERT_EQ(rig.stepName(*view), "privacyStep");
  for (const char* name : {"title", "message", "note"}) {
    const auto* text = view->stepView()->findChild<StepText*>(name);
    ASSERT_NE(text, nullptr) << name;
    SCOPED_TRACE(text->text().toStdString());
    // Within its width bound, so no word is carried over onto a line of its own.
    auto plain = [](const QStringList& lines) {
      std::vector<std::string> out;
      for (const QString& line : lines) out.push_back(line.toStdString());
      return out;
    };
    // The laid-out lines must match the text split at its own newlines: none broken in two, none
    // merged.
    EXPECT_EQ(plain(text->lines()), plain(text->text().split('\n')));
  }
}

// The grant press starts a poll on the main queue; once the hostless view is destroyed at the
// block's end, later trust is not acted on, nothing stays queued and no new instance starts.
TEST(OnboardingView, AHostlessWindowKeepsItsOwnPollWhileOpen) {
  FlowRig rig;
  rig.desktop.userDefaults.setInteger(resumeKey, 2);
  rig.desktop.accessibilityAccess.setTrusted(false);
  {
    auto view = rig.open(nullptr);
    ASSERT_TRUE(rig.press(*view->stepView(), "grantButton"));
    rig.desktop.mainQueue.advance(0.5);
  }
  rig.desktop.accessibilityAccess.setTrusted(true);
  rig.desktop.mainQueue.advance(10);
  EXPECT_EQ(rig.desktop.mainQueue.pendingCount(), 0u);
  EXPECT_EQ(rig.desktop.application.newInstanceCount(), 0u);
}

TEST(OnboardingView, RenderedAt480By480AtEveryStep) {
  FlowRig rig;
  rig.desktop.accessibilityAccess.setTrusted(false);
  auto view = rig.open();
  const std::vector<std::string> names = {"welcome", "privacy", "accessibility", "warmup"};
  for (int step = 0; step < OnboardingView::totalSteps; ++step) {
    SCOPED_TRACE(step);
    if (step == 3) {
      // The Accessibility step's own way on, as when trust was in place.
      rig.desktop.accessibilityAccess.setTrusted(true);
      // After trust is granted the view is hidden and shown again; only then must the step's own
      // Continue be visible, since press returns false otherwise.
      view->hide();
      view->show();
      ASSERT_TRUE(rig.press(*view->stepView(), "continueButton"));
    } else if (step > 0) {
      ASSERT_TRUE(rig.press(*view, "continueButton"));
    }
    // Each step is checked 2.5 s after it was reached, past the 2 s that settle gives a slide.
    rig.desktop.mainQueue.advance(2.5);
    EXPECT_EQ(view->currentStep(), step);
    EXPECT_EQ(view->size(), QSize(480, 480));
    const QImage image = testing::renderAndSave(*view, "onboarding-" + names[step]);
    // Two pixels per point: 480 points become 960 pixels, and a corner at 479.5 points is pixel
    // 959.
    EXPECT_EQ(image.size(), QSize(960, 960));
    // The dark ground reaches every corner.
    for (QPointF corner :
         {QPointF(0, 0), QPointF(479.5, 0), QPointF(0, 479.5), QPointF(479.5, 479.5)}) {
      EXPECT_EQ(viewtest::pixelAt(image, corner.x(), corner.y()), QColor(10, 10, 10));
    }
    // The current mark is lit at its middle.
    const QWidget* marks = view->findChild<QWidget*>("stepMarks");
    const QPoint markTopLeft = marks->mapTo(view.get(), QPoint(0, 0));
    // Each mark before the current one takes 10 points, its 4 of width and the space after it, and
    // the current mark is 16 wide, so its middle lies step × 10 + 8 from the row's left; at step 2
    // that is 28.
    const double markMiddleX = markTopLeft.x() + step * 10 + 8;
    EXPECT_GT(viewtest::pixelAt(image, markMiddleX, markTopLeft.y() + 2).red(), 100);
  }
}

}  // namespace
}  // namespace dictello
