// A first launch on the real desktop: the whole application goes through onboarding, the
// warm-up downloads the speech model from the hub double (serving a tone set) with its
// status and a rising percentage, a Right Alt dictation of a tone recording lands in the
// practice box and nowhere else, Get Started completes onboarding, and the next dictation
// is pasted into a Qt field.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "app/Views/Onboarding/WarmupView.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/PulseTestSource.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/hubdouble/HubDouble.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace dictello {
namespace {

using testsupport::processEventsFor;
using testsupport::processEventsUntil;
using testsupport::visibleButton;

TEST(WarmupOnTheDesktop, AFirstLaunchDownloadsTriesAndCompletesOnboarding) {
  if (!testsupport::desktopSessionRuns())
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  testsupport::DesktopLock lock;
  testsupport::TempDir home;

  // The hub double serves the v2 tone set, slowly enough that the download is seen.
  forge::ToneSet tones;
  tones.build().writeRepository(
      home / "hub" / AsrModelInfo(AsrModelInfo::v2).korvaneVersion().repo().remotePath());
  hubdouble::HubDouble hub(home / "hub");
  hub.dripFile("*", 8 * 1024, std::chrono::milliseconds(20));

  testsupport::ScopedEnvironment environment(
      testsupport::appEnvironment(home.path(), hub.baseURL()));
  Logger::startNewRunForTesting();
  auto logFile = home / ".dictello.log";

  const auto schedule = testsupport::helloWorldSchedule();
  const std::string expected = tones.expect(schedule).text;
  ASSERT_EQ(expected, "hello world");
  const std::vector<float> recording = testsupport::recordingAt48k(tones, schedule);
  auto source = testsupport::PulseTestSource::fed(48000);

  testsupport::desktopApplication();
  testsupport::PasteTarget target(QPoint(20, 20));
  QLineEdit* field = target.field;
  QApplication::clipboard()->setText("the user's clipboard");

  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({source->sourceName(), home / "config" / "Dictello.conf"});
  DictelloApp app(desktop.services(), engine);
  app.start();

  QWidget* window = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] { return (window = app.scenes().window("onboarding")) != nullptr; }, 20))
      << testsupport::readFile(logFile);
  auto* onboarding = dynamic_cast<OnboardingView*>(window->findChild<QWidget*>("onboardingView"));
  ASSERT_NE(onboarding, nullptr);

  // Welcome, privacy and Accessibility (trusted on this display), each with Continue.
  WarmupView* warmup = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        warmup = dynamic_cast<WarmupView*>(window->findChild<QWidget*>("warmup"));
        if (warmup != nullptr && warmup->isVisible()) return true;
        if (!onboarding->isTransitioning()) {
          if (auto* next = visibleButton(window, "continueButton")) next->click();
        }
        return false;
      },
      30));
  // Access is authorised where a capture source exists; the button asks anew otherwise.
  ASSERT_TRUE(processEventsUntil(
      [&] {
        if (auto* allow = visibleButton(warmup, "allowMicrophoneButton")) allow->click();
        return warmup->panel() == Warmup::Panel::modelChoice;
      },
      10))
      << "microphone " << int(desktop.services().microphoneAccess.authorizationStatus());

  auto* download = visibleButton(warmup, "downloadButton");
  ASSERT_NE(download, nullptr);
  download->click();
  std::set<std::string> statuses;
  std::vector<int> percentages;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        if (warmup->modelReady()) return true;
        statuses.insert(warmup->statusText());
        // The download's share is the first half; loading moves between 50% and 100%.
        const bool downloading = percentages.empty() || percentages.back() < 50;
        if (warmup->statusText().starts_with("DOWNLOADING") && downloading) {
          if (auto* percent = warmup->findChild<QLabel*>("percentLabel")) {
            const int value = percent->text().chopped(1).toInt();
            if (percentages.empty() || percentages.back() != value) percentages.push_back(value);
          }
        }
        return false;
      },
      120))
      << testsupport::readFile(logFile);
  EXPECT_EQ(warmup->failure(), std::nullopt) << testsupport::readFile(logFile);
  EXPECT_TRUE(statuses.count("DOWNLOADING PARAKEET V2")) << testsupport::readFile(logFile);
  ASSERT_GE(percentages.size(), 3u);
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
  EXPECT_GT(percentages.back(), percentages.front());
  EXPECT_EQ(warmup->panel(), Warmup::Panel::tryIt);
  EXPECT_TRUE(app.appState().isInTryItMode());
  EXPECT_TRUE(app.appState().isOnboardingComplete());

  testsupport::XTestInput input;
  auto dictate = [&] {
    EXPECT_TRUE(testsupport::dictateHolding(
        input, testsupport::kXKeyRightAlt, *source, recording,
        [&] { return app.appState().dictationStatus() == DictationStatus::listening; }));
  };

  // The field has the focus: in try-it mode the text goes only into the practice box.
  target.window.activateWindow();
  field->setFocus();
  processEventsUntil([&] { return QApplication::focusWidget() == field; }, 5);
  dictate();
  auto* box = warmup->findChild<QPlainTextEdit*>("practiceBox");
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(processEventsUntil([&] { return !box->toPlainText().isEmpty(); }, 60))
      << testsupport::readFile(logFile);
  EXPECT_EQ(box->toPlainText().toStdString(), expected);
  processEventsFor(1.0);
  EXPECT_EQ(field->text().toStdString(), "");

  auto* getStarted = visibleButton(warmup, "getStartedButton");
  ASSERT_NE(getStarted, nullptr);
  getStarted->click();
  ASSERT_TRUE(processEventsUntil([&] { return app.scenes().window("onboarding") == nullptr; }, 10));
  EXPECT_TRUE(app.appState().isOnboardingComplete());
  EXPECT_FALSE(app.appState().isInTryItMode());

  target.window.activateWindow();
  field->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }, 10));
  dictate();
  ASSERT_TRUE(processEventsUntil([&] { return !field->text().isEmpty(); }, 60))
      << testsupport::readFile(logFile);
  EXPECT_EQ(field->text().toStdString(), expected);
}

}  // namespace
}  // namespace dictello
