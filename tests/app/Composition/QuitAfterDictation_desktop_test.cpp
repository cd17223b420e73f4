// The whole application on the real desktop, quit just after a dictation (also before the
// event loop has handled its key-up): the text that was spoken before Quit still lands in
// the focused field, and the user's clipboard is
// back, before the application ends. Meanwhile the overlay says that the dictation is
// being finished (renders/quit-finishing.png shows the screen then).
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Composition/QuitSequence.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/Overlay/DictationOverlayView.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WatchedWholeApplication.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dictello {
namespace {

using testsupport::processEventsUntil;

using testsupport::WatchedApplication;

DictationOverlayView* overlayCard() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "overlay") return widget->findChild<DictationOverlayView*>();
  }
  return nullptr;
}

TEST(QuitAfterDictationOnTheDesktop, TheTextSpokenBeforeQuitLandsAndTheClipboardComesBack) {
  if (!testsupport::desktopSessionRuns()) {
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  enum class QuitAt { beforeTheKeyUpIsHandled, asTheKeyComesUp, atTheResult };
  struct Case {
    const char* name;
    QuitAt quitAt;
  } cases[] = {
      // The key-up is on its way to the main queue: the server has it, the event loop not.
      {"Quit before the key-up is handled", QuitAt::beforeTheKeyUpIsHandled},
      {"Quit as the key comes up", QuitAt::asTheKeyComesUp},
      {"Quit once the text is recognised", QuitAt::atTheResult},
  };
  testsupport::desktopApplication();
  testsupport::PasteTarget target({100, 100});
  forge::ToneSet tones;
  auto source = testsupport::PulseTestSource::fed(48000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    testsupport::ScopedEnvironment environment(testsupport::appEnvironment(home.path()));
    Logger::startNewRunForTesting();
    const auto logFile = home / ".dictello.log";
    auto log = [&] { return testsupport::readFile(logFile); };
    const std::vector<float> recording = testsupport::toneSetInTheStore(tones);
    target.field->clear();
    ASSERT_TRUE(target.focusWithClipboard("the user's clipboard"));

    {
      testsupport::WatchedWholeApplication whole(source->sourceName(),
                                                 home / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      WatchedApplication& application = whole.application;
      app.start();
      ASSERT_TRUE(processEventsUntil(
          [&] { return log().find("Parakeet v2 ready in") != std::string::npos; }, 60))
          << log();

      testsupport::XTestInput input;
      ASSERT_TRUE(testsupport::dictateHolding(
          input, testsupport::kXKeyRightAlt, *source, recording,
          [&] { return app.appState().dictationStatus() == DictationStatus::listening; }))
          << log();
      if (c.quitAt == QuitAt::beforeTheKeyUpIsHandled) {
        // The server has the key-up (the release waits for it); the event loop has not
        // turned since, and the key watch may not have read it yet.
        ASSERT_EQ(app.appState().dictationStatus(), DictationStatus::listening);
      } else {
        // The application has seen the key come up.
        ASSERT_TRUE(processEventsUntil(
            [&] { return app.appState().dictationStatus() != DictationStatus::listening; }, 10));
      }
      const bool atTheResult = c.quitAt == QuitAt::atTheResult;
      if (atTheResult) {
        ASSERT_TRUE(processEventsUntil(
            [&] { return app.appState().lastTranscription() == "hello world"; }, 60))
            << log();
      }
      app.quit();

      // Until the text is in and the clipboard back, the overlay says what is happening.
      DictationOverlayView* card = nullptr;
      ASSERT_TRUE(processEventsUntil(
          [&] {
            card = overlayCard();
            return application.terminated ||
                   (card && card->isVisible() && card->labelText() == "FINISHING BEFORE QUIT");
          },
          10))
          << log();
      EXPECT_FALSE(application.terminated) << "the quit did not wait: " << log();
      if (!application.terminated && c.quitAt == QuitAt::asTheKeyComesUp) {
        testsupport::processEventsFor(0.05);
        viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                          "quit-finishing");
      }
      ASSERT_TRUE(processEventsUntil([&] { return application.terminated; },
                                     QuitSequence::dictationBound + 5))
          << log();
    }  // the rest of main's teardown

    EXPECT_EQ(target.field->text().toStdString(), "hello world") << log();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "the user's clipboard");
    EXPECT_NE(log().find("[Dictello] Quit: finishing the dictation first"), std::string::npos)
        << log();
    EXPECT_EQ(log().find("its text is dropped"), std::string::npos) << log();
  }
}

}  // namespace
}  // namespace dictello
