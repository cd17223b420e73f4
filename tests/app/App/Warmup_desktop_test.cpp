// A first launch on the real desktop: the whole application goes through onboarding, the
// warm-up downloads the speech model from the hub double (serving a tone set) with its
// status and a rising percentage, a Right Alt dictation of a tone recording lands in the
// practice box and nowhere else, Get Started completes onboarding, and the next dictation
// is pasted into a Qt field.
#include "app/App/DictelloApp.hpp"
#include "app/App/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Models/AsrModelInfo.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "app/Views/Onboarding/WarmupView.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/DesktopEvents.hpp"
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
#include <functional>
#include <map>
#include <set>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dictello {
namespace {


constexpr unsigned kXRightAlt = 108;  // under the evdev rules

using testsupport::processEventsFor;
using testsupport::processEventsUntil;

bool sessionRuns() {
  return platform::environmentValue("DISPLAY") && platform::environmentValue("PULSE_SERVER");
}

// The first visible button of that name under root.
QAbstractButton* visibleButton(QWidget* root, const char* name) {
  for (auto* button : root->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
    if (button->isVisible() && button->isEnabled()) return button;
  }
  return nullptr;
}

TEST(WarmupOnTheDesktop, AFirstLaunchDownloadsTriesAndCompletesOnboarding) {
  if (!sessionRuns()) GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  testsupport::DesktopLock lock;
  testsupport::TempDir home;

  // The hub double serves the v2 tone set, slowly enough that the download is seen.
  forge::ToneSet tones;
  tones.build().writeRepository(home / "hub" /
                                AsrModelInfo(AsrModelInfo::v2).korvaneVersion().repo().remotePath());
  hubdouble::HubDouble hub(home / "hub");
  hub.dripFile("*", 16 * 1024, std::chrono::milliseconds(20));

  std::map<std::string, std::string> values{{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home.path() / "data").string()},
                                            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                            {"REGISTRY_URL", hub.baseURL()}};
  for (const char* name : {"DISPLAY", "PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"}) {
    if (auto value = platform::environmentValue(name)) values[name] = *value;
  }
  testsupport::ScopedEnvironment environment(values);
  Logger::startNewRunForTesting();
  auto logFile = home / ".dictello.log";

  auto schedule = forge::Schedule::parse("_:4 hel:4 _:3 lo:4 _:5 wor:4 _:3 ld:4 _:6");
  const std::string expected = tones.expect(schedule).text;
  ASSERT_EQ(expected, "hello world");
  forge::SynthesisOptions at48k;
  at48k.sampleRate = 48000;
  const std::vector<float> recording = tones.synthesize(schedule, at48k);
  auto source = testsupport::PulseTestSource::fed(48000);

  testsupport::desktopApplication();
  QWidget target;
  target.setWindowTitle("Paste target");
  auto* layout = new QVBoxLayout(&target);
  auto* field = new QLineEdit(&target);
  layout->addWidget(field);
  target.move(20, 20);
  target.show();
  QApplication::clipboard()->setText("the user's clipboard");

  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({source->sourceName(), home / "config" / "Dictello.conf"});
  DictelloApp app(desktop.services(), engine);
  app.start();

  QWidget* window = nullptr;
  ASSERT_TRUE(processEventsUntil([&] { return (window = app.scenes().window("onboarding")) != nullptr; }, 20))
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

  Display* keyboard = XOpenDisplay(platform::environmentValue("DISPLAY")->c_str());
  ASSERT_NE(keyboard, nullptr);
  struct ReleaseKeys {
    Display* display;
    ~ReleaseKeys() {
      XTestFakeKeyEvent(display, kXRightAlt, False, CurrentTime);
      XCloseDisplay(display);
    }
  } releaseKeys{keyboard};
  auto dictate = [&] {
    XTestFakeKeyEvent(keyboard, kXRightAlt, True, CurrentTime);
    XSync(keyboard, False);
    EXPECT_TRUE(processEventsUntil(
        [&] { return app.appState().dictationStatus() == DictationStatus::listening; }, 10));
    processEventsFor(0.3);
    source->play(recording);
    processEventsFor(static_cast<double>(recording.size()) / 48000.0 + 0.5);
    XTestFakeKeyEvent(keyboard, kXRightAlt, False, CurrentTime);
    XSync(keyboard, False);
  };

  // The field has the focus: in try-it mode the text goes only into the practice box.
  target.activateWindow();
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

  target.activateWindow();
  field->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }, 10));
  dictate();
  ASSERT_TRUE(processEventsUntil([&] { return !field->text().isEmpty(); }, 60))
      << testsupport::readFile(logFile);
  EXPECT_EQ(field->text().toStdString(), expected);
}

}  // namespace
}  // namespace dictello
