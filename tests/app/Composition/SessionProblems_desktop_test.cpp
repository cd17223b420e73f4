// The whole application on the real desktop where it cannot work fully, as a first launch
// that resumes at the step concerned: in a Wayland session the Accessibility step says so
// and what to do, and the log names the cause; with no sound server the warm-up's
// microphone panel says that instead of a refusal, and the log holds the library's error.
// Each leaves a screenshot of the onboarding window in renders/. A Wayland session after
// onboarding is named in the menu-bar window, under the tray icon and without a tray, with
// the step's words, as is a key watch that fails for a cause of its own, with a general
// line naming the error; the log does not call the pipeline ready; both windows are shot.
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

#include <cerrno>
#include <functional>
#include <map>
#include <string>

// Xlib's macros (None, Bool...) must come after every C++ header that uses those names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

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

// A key watch that cannot start after onboarding, for the desktop's reason (a Wayland
// session) or for one of its own (a system call or an X request that fails): both menu-bar
// windows say HOTKEY UNAVAILABLE with the advice for it, a general line naming the error
// where the cause has none of its own, and the log names it and never calls the pipeline
// ready.
TEST(SessionProblemsOnTheDesktop, AHotkeyWatchThatCannotStartIsNamedInTheMenuBarWindows) {
  if (!testsupport::desktopSessionRuns()) {
    GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
  }
  using Calls = platform::X11ModifierTap::SystemCalls;
  Calls pipeFails;
  pipeFails.pipe2 = [](int*, int) {
    errno = EMFILE;
    return -1;
  };
  Calls selectionFails;
  // The real call, on a window that does not exist: it returns Success, and the server's
  // BadWindow comes later, through the error handler.
  selectionFails.selectRawKeyEvents = [](Display* display, unsigned long) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    return XISelectEvents(display, XAllocID(display), &mask, 1);
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    Calls calls;
    std::string logged;  // after "[HotkeyService] CGEvent tap failed — "
    std::string advice;  // where the hold hint was; the start of it, for a failed watch
  };
  const Case cases[] = {
      {"wayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       {},
       "this is a Wayland session",
       PermissionsStepView::advice({platform::UntrustedReason::Cause::waylandSession, {}})
           .toStdString()},
      {"pipe2",
       {},
       pipeFails,
       "the hotkey cannot be watched: pipe2 failed: Too many open files",
       "Dictello cannot watch the hotkey: pipe2 failed: Too many open files.\n"
       "Quit Dictello and start it again."},
      {"xiselectevents",
       {},
       selectionFails,
       "the hotkey cannot be watched: XISelectEvents failed: BadWindow (invalid Window "
       "parameter)",
       "Dictello cannot watch the hotkey: XISelectEvents failed: BadWindow (invalid Window "
       "parameter)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DesktopLock lock;
    testsupport::TempDir home;
    auto values = testsupport::appEnvironment(home.path());
    for (const auto& [name, value] : c.environment) values[name] = value;
    testsupport::ScopedEnvironment environment(values);
    Logger::startNewRunForTesting();
    const auto logFile = home / ".dictello.log";
    auto log = [&] { return testsupport::readFile(logFile); };
    forge::ToneSet tones;
    testsupport::toneSetInTheStore(tones);

    testsupport::desktopApplication();
    KorvaneSpeechEngine engine;
    LinuxDesktop desktop({{}, home / "config" / "Dictello.conf", c.calls});
    desktop.services().userDefaults.setBool("isOnboardingComplete", true);
    DictelloApp app(desktop.services(), engine);
    app.start();
    ASSERT_TRUE(processEventsUntil(
        [&] { return log().find("[Dictello] Pipeline not ready") != std::string::npos; }, 20))
        << log();
    EXPECT_NE(log().find("[HotkeyService] CGEvent tap failed \u2014 " + c.logged),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("Pipeline ready"), std::string::npos) << log();

    const auto expectUnavailable = [&](QWidget& window) {
      const HotkeyShown shown = hotkeyShown(window);
      EXPECT_EQ(shown.status, "HOTKEY UNAVAILABLE");
      EXPECT_FALSE(shown.hint);
      EXPECT_EQ(shown.advice.rfind(c.advice, 0), 0u) << shown.advice;
    };
    // The window under the tray icon.
    app.tray().showMenuBarWindow();
    QWidget* popup = nullptr;
    ASSERT_TRUE(processEventsUntil(
        [&] {
          popup = app.tray().popup();
          return popup != nullptr && popup->isVisible() && !hotkeyShown(*popup).advice.empty();
        },
        10));
    expectUnavailable(*popup);
    testsupport::processEventsFor(0.7);
    saveScreenshot(*popup, std::string("desktop-menu-bar-") + c.name);
    popup->close();

    // The same view in the window that stands in for the tray on a desktop without one.
    MenuBarActions actions;
    actions.terminate = [] {};
    StatusBarFallbackWindow fallback(app.stateSignals(), desktop.services().updater,
                                     desktop.services(), actions);
    fallback.move(200, 150);
    fallback.show();
    ASSERT_TRUE(processEventsUntil([&] { return fallback.isVisible(); }, 10));
    expectUnavailable(fallback);
    testsupport::processEventsFor(0.7);
    saveScreenshot(fallback, std::string("desktop-no-tray-window-") + c.name);
  }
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
