// The whole application on the real desktop where it cannot work fully, as a first launch
// that resumes at the step concerned: in a Wayland session the Accessibility step says so
// and what to do, and the log names the cause; with no sound server the warm-up's
// microphone panel says that instead of a refusal, and the log holds the library's error.
// Each leaves a screenshot of the onboarding window in renders/. A Wayland session after
// onboarding is named in the menu-bar window, under the tray icon and without a tray, with
// the step's words, and the log does not call the pipeline ready; both windows are shot.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/MenuBar/MenuBarView.hpp"
#include "app/Views/MenuBar/StatusBarPopup.hpp"
#include "app/Views/MenuBar/StatusIndicatorView.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "app/Views/Onboarding/PermissionsStepView.hpp"
#include "app/Views/Onboarding/StepText.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace dictello {
namespace {

using testsupport::processEventsUntil;

struct Run {
  std::string log;
  QWidget* window = nullptr;
};

// Starts the application for a first launch that resumes at `step`, with `changes` over the
// application's environment, and runs `check` once the onboarding window shows it.
void firstLaunchAt(int step, const std::map<std::string, std::string>& changes,
                   const std::function<void(QWidget& window, const std::string& logFile)>& check) {
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  auto values = testsupport::appEnvironment(home.path());
  for (const auto& [name, value] : changes) values[name] = value;
  testsupport::ScopedEnvironment environment(values);
  Logger::startNewRunForTesting();

  testsupport::desktopApplication();
  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({{}, home / "config" / "Dictello.conf"});
  desktop.services().userDefaults.setInteger("onboardingResumeStep", step);
  DictelloApp app(desktop.services(), engine);
  app.start();
  QWidget* window = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        window = app.scenes().window("onboarding");
        return window != nullptr && window->isVisible();
      },
      20))
      << testsupport::readFile(home / ".dictello.log");
  check(*window, (home / ".dictello.log").string());
}

void saveScreenshot(QWidget& window, const std::string& name) {
  const QRect frame = window.frameGeometry();
  viewtest::savePng(QGuiApplication::primaryScreen()
                        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                        .toImage(),
                    name);
}

TEST(SessionProblemsOnTheDesktop, AWaylandSessionIsNamedUnderGrantAccessAndInTheLog) {
  if (!testsupport::desktopSessionRuns()) {
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  }
  firstLaunchAt(
      2, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
      [](QWidget& window, const std::string& logFile) {
        StepText* advice = nullptr;
        ASSERT_TRUE(processEventsUntil(
            [&] {
              advice = window.findChild<StepText*>("untrustedAdvice");
              return advice != nullptr && advice->isVisible();
            },
            10));
        EXPECT_NE(advice->text().toStdString().find("\"GNOME on Xorg\""), std::string::npos);
        // Waiting goes on, saying the same.
        auto* grant = testsupport::visibleButton(&window, "grantButton");
        ASSERT_NE(grant, nullptr);
        grant->click();
        ASSERT_TRUE(processEventsUntil([&] { return grant->text() == "Waiting..."; }, 5));
        testsupport::processEventsFor(1.0);
        EXPECT_TRUE(advice->isVisible());
        saveScreenshot(window, "desktop-accessibility-wayland");

        const std::string log = testsupport::readFile(logFile);
        EXPECT_NE(log.find("[Accessibility] Not trusted: this is a Wayland session"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[HotkeyService] CGEvent tap failed \u2014 this is a Wayland session"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Accessibility permission needed"), std::string::npos) << log;
      });
}

// What the menu-bar view in `window` says about the hotkey: the status's label, whether
// the hold hint shows, and the text in the hint's place when it does not.
struct HotkeyShown {
  std::string status;
  bool hint = false;
  std::string advice;
};
HotkeyShown hotkeyShown(QWidget& window) {
  HotkeyShown shown;
  auto* view = window.findChild<MenuBarView*>();
  if (!view) return shown;
  shown.status = view->statusIndicator()->labelText().toStdString();
  auto* hint = view->findChild<QWidget*>("hintRow");
  shown.hint = hint && hint->isVisible();
  auto* advice = view->findChild<QLabel*>("hotkeyAdvice");
  if (advice && advice->isVisible()) shown.advice = advice->text().toStdString();
  return shown;
}

TEST(SessionProblemsOnTheDesktop, AWaylandSessionAfterOnboardingIsNamedInTheMenuBarWindows) {
  if (!testsupport::desktopSessionRuns()) {
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  auto values = testsupport::appEnvironment(home.path());
  values["XDG_SESSION_TYPE"] = "wayland";
  values["WAYLAND_DISPLAY"] = "wayland-0";
  testsupport::ScopedEnvironment environment(values);
  Logger::startNewRunForTesting();
  const auto logFile = home / ".dictello.log";
  auto log = [&] { return testsupport::readFile(logFile); };
  forge::ToneSet tones;
  testsupport::toneSetInTheStore(tones);

  testsupport::desktopApplication();
  KorvaneSpeechEngine engine;
  LinuxDesktop desktop({{}, home / "config" / "Dictello.conf"});
  desktop.services().userDefaults.setBool("isOnboardingComplete", true);
  DictelloApp app(desktop.services(), engine);
  app.start();
  ASSERT_TRUE(processEventsUntil(
      [&] { return log().find("[Dictello] Pipeline not ready") != std::string::npos; }, 20))
      << log();
  EXPECT_NE(log().find("[HotkeyService] CGEvent tap failed \u2014 this is a Wayland session"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Pipeline ready"), std::string::npos) << log();
  const std::string advice =
      PermissionsStepView::advice({platform::UntrustedReason::Cause::waylandSession, {}})
          .toStdString();

  // The window under the tray icon.
  app.tray().showMenuBarWindow();
  QWidget* popup = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        popup = app.tray().popup();
        return popup != nullptr && popup->isVisible() && !hotkeyShown(*popup).advice.empty();
      },
      10));
  HotkeyShown shown = hotkeyShown(*popup);
  EXPECT_EQ(shown.status, "HOTKEY UNAVAILABLE");
  EXPECT_FALSE(shown.hint);
  EXPECT_EQ(shown.advice, advice);
  testsupport::processEventsFor(0.7);
  saveScreenshot(*popup, "desktop-menu-bar-wayland");
  popup->close();

  // The same view in the window that stands in for the tray on a desktop without one.
  MenuBarActions actions;
  actions.terminate = [] {};
  StatusBarFallbackWindow fallback(app.stateSignals(), desktop.services().updater,
                                   desktop.services(), actions);
  fallback.move(200, 150);
  fallback.show();
  ASSERT_TRUE(processEventsUntil([&] { return fallback.isVisible(); }, 10));
  shown = hotkeyShown(fallback);
  EXPECT_EQ(shown.status, "HOTKEY UNAVAILABLE");
  EXPECT_FALSE(shown.hint);
  EXPECT_EQ(shown.advice, advice);
  testsupport::processEventsFor(0.7);
  saveScreenshot(fallback, "desktop-no-tray-window-wayland");
}

TEST(SessionProblemsOnTheDesktop, NoSoundServerIsSaidOnTheMicrophonePanelAndLoggedWithItsError) {
  if (!testsupport::desktopSessionRuns()) {
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  }
  firstLaunchAt(
      3, {{"PULSE_SERVER", "unix:/nonexistent/dictello-sound"}},
      [](QWidget& window, const std::string& logFile) {
        QAbstractButton* allow = nullptr;
        ASSERT_TRUE(processEventsUntil(
            [&] { return (allow = testsupport::visibleButton(&window, "allowMicrophoneButton")); },
            10));
        allow->click();
        QLabel* title = nullptr;
        ASSERT_TRUE(processEventsUntil(
            [&] {
              title = window.findChild<QLabel*>("microphoneDenied");
              return title != nullptr && title->isVisible();
            },
            10));
        EXPECT_EQ(title->text().toStdString(), "NO SOUND SERVER");
        EXPECT_EQ(window.findChild<QLabel*>("microphoneDeniedDetail")->text().toStdString(),
                  "Check that the sound server (PulseAudio or PipeWire) is running");
        testsupport::processEventsFor(0.5);
        saveScreenshot(window, "desktop-warmup-no-sound-server");

        const std::string log = testsupport::readFile(logFile);
        EXPECT_NE(log.find("[Microphone] Not available: cannot reach the sound server "
                           "(unix:/nonexistent/dictello-sound): Connection refused"),
                  std::string::npos)
            << log;
      });
}

}  // namespace
}  // namespace dictello
