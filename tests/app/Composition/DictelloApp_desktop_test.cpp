// The whole application on the real desktop, as a user who finished onboarding has it:
// the tone set is the model in the store, the tray holds the icon, and holding Right Alt
// while "hello world" plays brings up the overlay without taking the focus from the text
// field, pastes the text into the field, hides the overlay and gives the clipboard back.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>

#include <vector>

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>

namespace dictello {
namespace {

using testsupport::processEventsUntil;

// The overlay's window, once the application has made it.
QWidget* overlayWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "overlay") return widget;
  }
  return nullptr;
}

TEST(DictelloAppOnTheDesktop, HoldingRightAltDictatesIntoTheFocusedFieldThroughTheOverlay) {
  if (!testsupport::desktopSessionRuns()) {
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment(testsupport::appEnvironment(home.path()));
  Logger::startNewRunForTesting();
  const auto logFile = home / ".dictello.log";
  auto log = [&] { return testsupport::readFile(logFile); };

  forge::ToneSet tones;
  const std::vector<float> recording = testsupport::toneSetInTheStore(tones);
  ASSERT_EQ(tones.expect(testsupport::helloWorldSchedule()).text, "hello world");
  auto source = testsupport::PulseTestSource::fed(48000);

  testsupport::desktopApplication();
  testsupport::PasteTarget target({100, 100});
  QLineEdit* field = target.field;
  ASSERT_TRUE(target.focusWithClipboard("the user's clipboard"));

  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({source->sourceName(), home / "config" / "Dictello.conf"});
  desktop.services().userDefaults.setBool("isOnboardingComplete", true);
  DictelloApp app(desktop.services(), engine);
  app.start();
  ASSERT_TRUE(processEventsUntil(
      [&] { return log().find("Parakeet v2 ready in") != std::string::npos; }, 60))
      << log();
  // Onboarding stays away, and the icon went to the tray.
  EXPECT_EQ(app.scenes().window("onboarding"), nullptr);
  EXPECT_EQ(app.tray().fallbackWindow(), nullptr) << log();

  // The display Qt uses, to read the input focus and the overlay's window as X has them.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  struct Closer {
    Display* display;
    ~Closer() { XCloseDisplay(display); }
  } closer{display};
  auto inputFocus = [&] {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
  };
  const ::Window focusBefore = inputFocus();

  // Right Alt held: the overlay comes up outside the window manager's control, and stays
  // up, with the field keeping the focus, until the recording has played out.
  testsupport::XTestInput input;
  input.press(testsupport::kXKeyRightAlt);
  ASSERT_TRUE(processEventsUntil(
      [&] { return app.appState().dictationStatus() == DictationStatus::listening; }, 10));
  QWidget* overlay = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        overlay = overlayWindow();
        return overlay != nullptr && overlay->isVisible();
      },
      5))
      << "no overlay while listening";
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display, ::Window(overlay->winId()), &attributes), 0);
  EXPECT_EQ(attributes.override_redirect, True);

  // A lead-in of silence (the capture's first moments), the recording, a tail of silence.
  std::vector<float> played(std::size_t(0.3 * 48000), 0.0f);
  played.insert(played.end(), recording.begin(), recording.end());
  played.resize(played.size() + 48000, 0.0f);
  source->play(played);
  int turns = 0, overlayDown = 0, focusLost = 0;
  const bool playedOut = processEventsUntil(
      [&] {
        ++turns;
        if (!overlay->isVisible()) ++overlayDown;
        if (QApplication::focusWidget() != field || inputFocus() != focusBefore) ++focusLost;
        return source->queuedFrames() == 0;
      },
      played.size() / 48000.0 + 10);
  XGetWindowAttributes(display, ::Window(overlay->winId()), &attributes);
  EXPECT_EQ(attributes.map_state, IsViewable);
  viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "app-listening");
  input.release(testsupport::kXKeyRightAlt);
  ASSERT_TRUE(playedOut) << "the source stalled";
  EXPECT_GT(turns, 10);
  EXPECT_EQ(overlayDown, 0) << "the overlay went down while listening";
  EXPECT_EQ(focusLost, 0) << "the field lost the focus while the overlay was up";

  ASSERT_TRUE(processEventsUntil([&] { return !field->text().isEmpty(); }, 60)) << log();
  EXPECT_EQ(field->text().toStdString(), "hello world") << log();
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(inputFocus(), focusBefore);
  EXPECT_TRUE(processEventsUntil(
      [&] { return QApplication::clipboard()->text() == "the user's clipboard"; }, 10))
      << QApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(processEventsUntil(
      [&] {
        return !overlay->isVisible() && app.appState().dictationStatus() == DictationStatus::idle;
      },
      10))
      << "the overlay stayed up";
  EXPECT_EQ(app.appState().wordsToday(), 2);
}

}  // namespace
}  // namespace dictello
