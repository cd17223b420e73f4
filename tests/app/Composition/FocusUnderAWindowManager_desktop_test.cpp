// The whole application under a window manager (openbox), with the user's text field in
// another application (paste-target, which takes the focus once, as it starts, and never
// takes it back). The user dictates into the field and clicks Quit, in the window the
// menu-bar view opens in without a tray, or in the tray's menu, at the hotkey's release or
// some time after the text was recognised. A click there gives that window the focus, or
// has the menu hold the keyboard; either way the text must land in the field, and the
// user's clipboard must come back.
//
// All of it runs on a nested X server (Xephyr) of the test's own, with the window manager
// (and, for the tray's menu, a tray host) on it: the other desktop tests keep their session
// without a window manager, and none of this outlives the test.
//
// One case per process, as CTest runs them (the test's Qt stays on its nested display).
// Each case clicks Quit once, at the point it names, with bounds that hold on a loaded
// machine. DICTELLO_FOCUS_SWEEP=1 makes each case a sweep: Quit at the release and every
// 30 ms from the result up to 690 ms after it (scripts/focus-sweep runs it and prints the
// counts). The release points wait for the recognition within the quit's own bound, which
// a busy machine can exceed, so they are left to the sweep.
#include "app/Composition/DictelloApp.hpp"
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Composition/QuitSequence.hpp"
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Services/TextInjectionService.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "app/Views/Overlay/DictationOverlayView.hpp"
#include "platform/base/Environment.hpp"
#include "platform/desktop/x11/X11KeyboardGrab.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/NestedXServer.hpp"
#include "tests/support/ProcessUnderTest.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WatchedWholeApplication.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dictello {
namespace {

using testsupport::processEventsFor;
using testsupport::processEventsUntil;

// The title of the top-level window that holds `window`, "" when it has none.
std::string titleOf(Display* display, ::Window window) {
  const ::Window root = DefaultRootWindow(display);
  while (window != None && window != root && window != PointerRoot) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      std::string title = name;
      XFree(name);
      return title;
    }
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return {};
    if (children) XFree(children);
    window = parent;
  }
  return {};
}

std::string focusedTitle(Display* display) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return titleOf(display, focus);
}

bool windowManagerRuns(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1;
  if (data) XFree(data);
  return found;
}

// The centre of the viewable window titled `title` on the screen, searched through the
// window manager's frames.
std::optional<QPoint> centreOfWindowTitled(Display* display, ::Window window,
                                           const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool matches = title == name;
    XFree(name);
    XWindowAttributes attributes{};
    if (matches && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
      int x = 0, y = 0;
      ::Window child = 0;
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
      return QPoint(x + attributes.width / 2, y + attributes.height / 2);
    }
  }
  ::Window rootReturn = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  std::optional<QPoint> centre;
  if (XQueryTree(display, window, &rootReturn, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !centre; ++i) {
      centre = centreOfWindowTitled(display, children[i], title);
    }
    if (children) XFree(children);
  }
  return centre;
}

// The named windows under `window`, each with its map state, for a failure's message.
std::string namedWindows(Display* display, ::Window window) {
  std::string list;
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    list += std::string("\"") + name + "\"" +
            (attributes.map_state == IsViewable ? " (viewable); " : " (not viewable); ");
    XFree(name);
  }
  ::Window rootReturn = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &rootReturn, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) list += namedWindows(display, children[i]);
    if (children) XFree(children);
  }
  return list;
}

constexpr unsigned kXKeyEnd = 115;  // under the evdev rules

// What the field gained: `expected` when it was inserted whole somewhere (the cursor may
// not be at the end), else the field's new text.
std::string insertedText(const std::string& before, const std::string& after,
                         const std::string& expected) {
  for (std::size_t at = after.find(expected); at != std::string::npos;
       at = after.find(expected, at + 1)) {
    if (std::string(after).erase(at, expected.size()) == before) return expected;
  }
  return after == before ? std::string() : after;
}

// The key codes held down on the display, for a failure's message.
std::string keysDown(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  std::string down;
  for (int code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) down += std::to_string(code) + " ";
  }
  return down.empty() ? "none" : down;
}

enum class QuitFrom { noTrayWindow, trayMenu };

struct QuitRun {
  std::string landed;     // what the field gained
  std::string clipboard;  // the clipboard after the application ended
  std::string log;
  bool waited = false;  // the quit waited for the dictation
};

class FocusUnderAWindowManager : public ::testing::Test {
 protected:
  void start(QuitFrom from) {
    if (!testsupport::desktopSessionRuns()) {
      GTEST_SKIP() << "DISPLAY or PULSE_SERVER is not set: run under scripts/test-session";
    }
    from_ = from;
    // Read before the application's environment replaces the test's.
    fullSweep_ = platform::environmentValue("DICTELLO_FOCUS_SWEEP").value_or("") == "1";
    lock_.emplace();
    nested_.emplace(1024, 700);
    auto values = testsupport::appEnvironment(home_.path());
    values["DISPLAY"] = nested_->displayName();
    for (const auto& [name, value] : sessionEnvironment_) values[name] = value;
    environment_.emplace(values);
    qputenv("DISPLAY", nested_->displayName().c_str());
    display_ = XOpenDisplay(nested_->displayName().c_str());
    ASSERT_NE(display_, nullptr);

    std::map<std::string, std::string> childEnvironment{
        {"DISPLAY", nested_->displayName()},
        {"HOME", home_.path().string()},
        {"XDG_RUNTIME_DIR", platform::environmentValue("XDG_RUNTIME_DIR").value_or("/tmp")},
        {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& [name, value] : sessionEnvironment_) childEnvironment[name] = value;
    windowManager_ = std::make_unique<testsupport::ChildProcess>(
        "openbox", std::vector<std::string>{"openbox", "--sm-disable"}, childEnvironment,
        home_.path());
    ASSERT_TRUE(processEventsUntil([&] { return windowManagerRuns(display_); }, 60))
        << "openbox never took the display: " << windowManager_->errorOutput();
    if (from == QuitFrom::trayMenu) {
      trayHost_ = std::make_unique<testsupport::ChildProcess>(
          "trayer",
          std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                   "pixel", "--width", "120", "--height", "24", "--SetDockType",
                                   "true"},
          childEnvironment, home_.path());
    }
    startSessionServices(childEnvironment);
    if (HasFatalFailure()) return;

    if (withClipboardManager_) {
      clipboardManager_ = std::make_unique<testsupport::ChildProcess>(
          "parcellite", std::vector<std::string>{"parcellite", "-n"}, childEnvironment,
          home_.path());
    }

    textFile_ = home_ / "field.txt";
    // The target asks for the focus once, as it starts; on a busy machine the window
    // manager may not give it then, so each run clicks into its field. Its window has
    // also been seen to stay unmapped there for a minute: a target whose window has not
    // shown within 20 s is started again.
    auto targetShows = [&] {
      return centreOfWindowTitled(display_, DefaultRootWindow(display_), "Paste target")
          .has_value();
    };
    bool shown = false;
    for (int start = 0; start < 3 && !shown; ++start) {
      target_.reset();
      std::vector<std::string> targetArguments{"paste-target", "--at", "40,120"};
      targetArguments.insert(targetArguments.end(), targetOptions_.begin(), targetOptions_.end());
      targetArguments.push_back(textFile_.string());
      target_ = std::make_unique<testsupport::ChildProcess>(DICTELLO_PASTE_TARGET, targetArguments,
                                                            childEnvironment, home_.path());
      shown = processEventsUntil(targetShows, 20);
    }
    ASSERT_TRUE(shown) << "the target's window never showed ("
                       << (target_->hasEnded() ? "ended" : "running")
                       << "); windows: " << namedWindows(display_, DefaultRootWindow(display_))
                       << target_->errorOutput() << "; openbox "
                       << (windowManager_->hasEnded() ? "ended" : "running") << ": "
                       << windowManager_->errorOutput();

    testsupport::desktopApplication();
    if (from == QuitFrom::trayMenu) {
      ASSERT_TRUE(processEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 60))
          << "no tray on the nested display";
    }
    recording_ = testsupport::toneSetInTheStore(tones_);
    source_ = testsupport::PulseTestSource::fed(48000);
    input_.emplace(nested_->displayName().c_str());
    pointer_.emplace(nested_->displayName().c_str());
  }

  // What a case adds to the nested session, started after the window manager, with the
  // session's environment (sessionEnvironment_ included).
  virtual void startSessionServices(const std::map<std::string, std::string>&) {}

  void TearDown() override {
    target_.reset();
    trayHost_.reset();
    windowManager_.reset();
    if (display_) XCloseDisplay(display_);
  }

  std::string field() const { return testsupport::readFile(textFile_); }

  // The user clicks into the target's field, as they would before typing; again if the
  // focus has not come within a few seconds (a busy window manager), up to 30 s.
  bool focusTheTarget() {
    bool focused = false;
    for (int attempt = 0; attempt < 6 && !focused; ++attempt) {
      auto centre = centreOfWindowTitled(display_, DefaultRootWindow(display_), "Paste target");
      if (centre) pointer_->click(centre->x(), centre->y());
      focused = processEventsUntil([&] { return focusedTitle(display_) == "Paste target"; }, 5);
    }
    if (!focused) return false;
    // The text goes after what the field holds.
    input_->press(kXKeyEnd);
    input_->release(kXKeyEnd);
    processEventsFor(0.05);
    return true;
  }

  // Clicks Quit where this case clicks it.
  void clickQuit(DictelloApp& app) {
    if (from_ == QuitFrom::noTrayWindow) {
      QWidget* window = app.tray().fallbackWindow();
      ASSERT_NE(window, nullptr);
      QAbstractButton* quit = testsupport::visibleButton(window, "quitButton");
      ASSERT_NE(quit, nullptr);
      const QPoint at = quit->mapToGlobal(quit->rect().center());
      pointer_->click(at.x(), at.y());
      return;
    }
    const QRect icon = app.tray().trayIcon().geometry();
    ASSERT_FALSE(icon.isEmpty());
    QMenu& menu = app.tray().contextMenu();
    pointer_->click(icon.center().x(), icon.center().y(), 3);
    ASSERT_TRUE(processEventsUntil([&] { return menu.isVisible(); }, 30))
        << "the tray's menu did not open";
    QAction* quit = nullptr;
    for (QAction* action : menu.actions()) {
      if (action->text() == "Quit") quit = action;
    }
    ASSERT_NE(quit, nullptr);
    // The menu takes its place after showing: click where the item is then.
    processEventsFor(0.05);
    const QPoint at = menu.mapToGlobal(menu.actionGeometry(quit).center());
    pointer_->click(at.x(), at.y());
  }

  std::string log() const { return testsupport::readFile(home_ / ".dictello.log"); }

  // The start of every run: the application started and its model ready, its no-tray
  // window put beside the target when `placeWindow`, the user in the target's field with
  // "the user's clipboard" on the clipboard, then `beforeSpeaking` when given (false ends
  // the run), and "hello world" dictated. Returns once the application has seen the key
  // come up (a quit before that finds the dictation still listening, which it drops).
  bool startAndDictate(DictelloApp& app, bool placeWindow,
                       const std::function<bool()>& beforeSpeaking = {}) {
    app.start();
    EXPECT_TRUE(processEventsUntil(
        [&] { return log().find("Parakeet v2 ready in") != std::string::npos; }, 120))
        << log();
    if (placeWindow) {
      EXPECT_TRUE(processEventsUntil(
          [&] { return app.tray().fallbackWindow() && app.tray().fallbackWindow()->isVisible(); },
          30));
      if (!app.tray().fallbackWindow()) return false;
      // Beside the target, not over it.
      app.tray().fallbackWindow()->move(560, 120);
      processEventsFor(0.2);
    }
    EXPECT_TRUE(focusTheTarget()) << "the target's field would not take the focus";
    QApplication::clipboard()->setText("the user's clipboard");
    if (beforeSpeaking && !beforeSpeaking()) return false;

    EXPECT_TRUE(testsupport::dictateHolding(
        *input_, testsupport::kXKeyRightAlt, *source_, recording_,
        [&] { return app.appState().dictationStatus() == DictationStatus::listening; }))
        << "keys down: " << keysDown(display_) << "; focus on \"" << focusedTitle(display_)
        << "\"\n"
        << log();
    EXPECT_TRUE(processEventsUntil(
        [&] { return app.appState().dictationStatus() != DictationStatus::listening; }, 30));
    return true;
  }

  // One run of the application: a dictation of "hello world", and Quit `afterResult`
  // seconds after the text was recognised (at the key's release when nothing).
  QuitRun dictateAndQuit(std::optional<double> afterResult, const char* screenshot = nullptr) {
    QuitRun run;
    Logger::startNewRunForTesting();
    const std::string before = field();
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      if (!startAndDictate(app, from_ == QuitFrom::noTrayWindow)) return run;
      if (afterResult) {
        EXPECT_TRUE(processEventsUntil(
            [&] { return app.appState().lastTranscription() == "hello world"; }, 120))
            << log();
        if (*afterResult > 0) processEventsFor(*afterResult);
      }
      clickQuit(app);
      if (screenshot) {
        processEventsFor(0.1);
        viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), screenshot);
      }
      EXPECT_TRUE(processEventsUntil([&] { return whole.application.terminated; },
                                     QuitSequence::dictationBound + 30))
          << log();
    }  // the rest of main's teardown
    // The field's process writes its text once the paste reached it.
    processEventsUntil([&] { return field() != before; }, 10);
    const std::string after = field();
    run.landed = insertedText(before, after, "hello world");
    run.clipboard = QApplication::clipboard()->text().toStdString();
    run.log = log();
    run.waited =
        run.log.find("[Dictello] Quit: finishing the dictation first") != std::string::npos;
    return run;
  }

  // The points Quit is clicked at: the release, then seconds after the result; without
  // the sweep, only `single`.
  std::vector<std::optional<double>> points(double single) const {
    if (!fullSweep_) return {single};
    std::vector<std::optional<double>> at{std::nullopt};
    for (int ms = 0; ms <= 690; ms += 30) at.emplace_back(ms / 1000.0);
    return at;
  }

  void sweep(const char* name, double single) {
    int landed = 0, clipboardBack = 0, total = 0;
    bool first = true;
    for (const auto& at : points(single)) {
      const std::string label =
          at ? "Quit " + std::to_string(static_cast<int>(*at * 1000 + 0.5)) + " ms after the result"
             : std::string("Quit at the release");
      SCOPED_TRACE(label);
      QuitRun run = dictateAndQuit(at, first ? name : nullptr);
      first = false;
      ++total;
      landed += run.landed == "hello world";
      clipboardBack += run.clipboard == "the user's clipboard";
      EXPECT_EQ(run.landed, "hello world") << run.log;
      EXPECT_EQ(run.clipboard, "the user's clipboard") << run.log;
      EXPECT_EQ(run.log.find("Paste not posted"), std::string::npos) << run.log;
      if (HasFatalFailure()) return;
    }
    std::printf("%s: the text landed %d of %d times; the clipboard came back %d of %d times\n",
                name, landed, total, clipboardBack, total);
  }

  // Set by a case before start(): more for the application's and the children's environment.
  std::map<std::string, std::string> sessionEnvironment_;
  QuitFrom from_ = QuitFrom::noTrayWindow;
  bool fullSweep_ = false;
  std::optional<testsupport::DesktopLock> lock_;
  std::optional<testsupport::NestedXServer> nested_;
  testsupport::TempDir home_;
  std::optional<testsupport::ScopedEnvironment> environment_;
  Display* display_ = nullptr;
  std::unique_ptr<testsupport::ChildProcess> windowManager_;
  std::unique_ptr<testsupport::ChildProcess> trayHost_;
  std::unique_ptr<testsupport::ChildProcess> target_;
  // Set before start: more options for paste-target, and a clipboard manager to run.
  std::vector<std::string> targetOptions_;
  bool withClipboardManager_ = false;
  std::unique_ptr<testsupport::ChildProcess> clipboardManager_;
  std::filesystem::path textFile_;
  forge::ToneSet tones_;
  std::vector<float> recording_;
  std::unique_ptr<testsupport::PulseTestSource> source_;
  std::optional<testsupport::XTestInput> input_;
  std::optional<desktopdrive::XTestPointer> pointer_;
};

TEST_F(FocusUnderAWindowManager, QuitInTheNoTrayWindowAfterSpeakingPastesIntoTheUsersField) {
  start(QuitFrom::noTrayWindow);
  if (IsSkipped() || HasFatalFailure()) return;
  // About the paste, due 0.15 s after the result: the click takes the focus then.
  sweep("focus-quit-no-tray-window", 0.12);
}

TEST_F(FocusUnderAWindowManager, QuitInTheTrayMenuAfterSpeakingPastesIntoTheUsersField) {
  start(QuitFrom::trayMenu);
  if (IsSkipped() || HasFatalFailure()) return;
  // At the result: the menu holds the keyboard when the paste is due.
  sweep("focus-quit-tray-menu", 0.0);
}

// A target that handles its Control+V late, as a busy application does: it reads the
// clipboard 700 ms after the stroke, past the restore delay. The text must land all the
// same, and the user's clipboard come back after it, also while a clipboard manager
// (parcellite) fetches each new contents as it appears.
const std::vector<std::string> kSlowTarget{"--paste-late", "700"};
// Quit while the restore waits for the target's late fetch (the sweep adds the rest).
constexpr double kSlowTargetQuit = 0.69;

TEST_F(FocusUnderAWindowManager, ASlowTargetGetsTheTextAndThenTheClipboardComesBack) {
  targetOptions_ = kSlowTarget;
  start(QuitFrom::noTrayWindow);
  if (IsSkipped() || HasFatalFailure()) return;
  sweep("slow-target", kSlowTargetQuit);
}

TEST_F(FocusUnderAWindowManager, ASlowTargetGetsTheTextWhileAClipboardManagerRuns) {
  targetOptions_ = kSlowTarget;
  withClipboardManager_ = true;
  start(QuitFrom::noTrayWindow);
  if (IsSkipped() || HasFatalFailure()) return;
  sweep("slow-target-clipboard-manager", kSlowTargetQuit);
  EXPECT_FALSE(clipboardManager_->hasEnded()) << clipboardManager_->errorOutput();
  // The manager fetched the dictated text too. It writes its history file in its own time,
  // which on a loaded machine can come after the last dictation's quit.
  const auto history = home_ / ".local" / "share" / "parcellite" / "history";
  const auto inHistory = [&] {
    std::error_code error;
    return std::filesystem::exists(history, error) &&
           testsupport::readFile(history).find("hello world") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::ProcessUnderTest::waitUntil(inHistory, 10.0))
      << testsupport::readFile(history);
}

// The tray's menu drawn by a StatusNotifierItem host (gtk-sni-tray-standalone, with
// status-notifier-watcher) on a D-Bus session bus of the test's own: Qt hands the menu to
// the host, which draws it in its own process and holds the keyboard while it is open. The
// user opens it from the icon at the key's release: the paste waits while it is open and
// lands once it closes; a menu left open leaves the text on the clipboard.
constexpr unsigned kXKeyEscape = 9;  // under the evdev rules
constexpr int kHostBarSize = 30;

enum class HostMenuOutcome { landed, leftOnTheClipboard, lost };

struct HostMenuRun {
  HostMenuOutcome outcome = HostMenuOutcome::lost;
  std::string landed;
  std::string clipboard;
  std::string log;
  bool menuSeen = false;             // the host's menu held the keyboard, with Qt drawing none
  bool pastedBeforeTheMenu = false;  // the text was in the field before the menu closed
};

class PasteUnderAStatusNotifierHost : public FocusUnderAWindowManager {
 protected:
  void SetUp() override {
    bus_ = "unix:path=" + (home_ / "bus").string();
    sessionEnvironment_["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    // This process's Qt reaches the bus through its own environment.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str());
    start(QuitFrom::noTrayWindow);
  }

  void TearDown() override {
    FocusUnderAWindowManager::TearDown();
    watcher_.reset();
    busDaemon_.reset();
  }

  std::string watcherProperty(const std::string& name) {
    return testsupport::runCommand(
               "dbus-send --bus='" + bus_ +
               "' --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
               "org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:" +
               name)
        .output;
  }

  void startSessionServices(const std::map<std::string, std::string>& environment) override {
    busDaemon_ = std::make_unique<testsupport::ChildProcess>(
        "dbus-daemon",
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_},
        environment, home_.path());
    ASSERT_TRUE(processEventsUntil([&] { return std::filesystem::exists(home_ / "bus"); }, 30))
        << "the session bus never started: " << busDaemon_->errorOutput();
    // The watcher first: a host that starts its own races it, and ends when it loses.
    watcher_ = std::make_unique<testsupport::ChildProcess>(
        "status-notifier-watcher", std::vector<std::string>{"status-notifier-watcher"}, environment,
        home_.path());
    ASSERT_TRUE(processEventsUntil(
        [&] { return watcherProperty("ProtocolVersion").find("int32") != std::string::npos; }, 30))
        << "the watcher never started: " << watcher_->errorOutput();
    // No accessibility bus or settings service started through the bus for the host.
    auto hostEnvironment = environment;
    hostEnvironment["NO_AT_BRIDGE"] = "1";
    hostEnvironment["GSETTINGS_BACKEND"] = "memory";
    trayHost_ = std::make_unique<testsupport::ChildProcess>(
        "gtk-sni-tray-standalone",
        std::vector<std::string>{"gtk-sni-tray-standalone", "--top", "--end", "--size",
                                 std::to_string(kHostBarSize), "--color", "#202020"},
        hostEnvironment, home_.path());
    // Qt looks for a host once, as the first tray icon is made.
    ASSERT_TRUE(processEventsUntil(
        [&] {
          return watcherProperty("IsStatusNotifierHostRegistered").find("boolean true") !=
                 std::string::npos;
        },
        30))
        << "the host never registered: " << trayHost_->errorOutput();
  }

  // The centre of the icon the host draws: the light pixels in its bar at the top.
  std::optional<QPoint> iconInTheHostsBar() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage bar = screen->grabWindow(0, 0, 0, screen->size().width(), kHostBarSize).toImage();
    int left = bar.width(), right = -1, top = bar.height(), bottom = -1;
    for (int y = 0; y < bar.height(); ++y) {
      for (int x = 0; x < bar.width(); ++x) {
        if (qGray(bar.pixel(x, y)) < 160) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right < 0) return std::nullopt;
    return QPoint((left + right) / 2, (top + bottom) / 2);
  }

  bool hostHoldsTheKeyboard() { return platform::X11KeyboardGrab::heldByAnotherClient(display_); }

  // Whether a menu window of the host's is on the screen (its tooltips are not menus).
  // Looked for without a grab of our own, which could keep the host's menu from opening.
  bool hostMenuShown() {
    const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom popupMenu = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &rootReturn, &parent, &children,
                    &count)) {
      return false;
    }
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes{};
      XClassHint hint{};
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable || !XGetClassHint(display_, children[i], &hint)) {
        continue;
      }
      const bool host = hint.res_name && std::string(hint.res_name) == "gtk-sni-tray-standalone";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      Atom actual = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (host &&
          XGetWindowProperty(display_, children[i], type, 0, 1, False, XA_ATOM, &actual, &format,
                             &items, &after, &data) == Success &&
          data && items == 1) {
        shown = *reinterpret_cast<Atom*>(data) == popupMenu;
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return shown;
  }

  // One dictation of "hello world"; the user opens the icon's menu in the host
  // `openAfterResult` seconds after the text was recognised (at the key's release when
  // nothing), and closes it with Escape `closeAfter` seconds later (leaves it open when
  // nothing, until the paste gave up).
  HostMenuRun dictateWithTheHostsMenuOpen(std::optional<double> openAfterResult,
                                          std::optional<double> closeAfter,
                                          const char* screenshot = nullptr) {
    HostMenuRun run;
    Logger::startNewRunForTesting();
    const std::string before = field();
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      std::optional<QPoint> icon;
      if (!startAndDictate(app, false, [&] {
            EXPECT_TRUE(
                processEventsUntil([&] { return (icon = iconInTheHostsBar()).has_value(); }, 30))
                << "the host never drew the icon";
            if (!icon) return false;
            // The pointer rests on the icon, as the user's hand on its way there: the host
            // takes a click only once the pointer is in.
            pointer_->moveTo(icon->x(), icon->y());
            processEventsFor(0.3);
            return true;
          })) {
        return run;
      }
      if (openAfterResult) {
        EXPECT_TRUE(processEventsUntil(
            [&] { return app.appState().lastTranscription() == "hello world"; }, 60))
            << log();
        if (*openAfterResult > 0) processEventsFor(*openAfterResult);
      }
      pointer_->click(icon->x(), icon->y(), 3);
      run.menuSeen = processEventsUntil([&] { return hostMenuShown(); }, 10) &&
                     !app.tray().contextMenu().isVisible() && hostHoldsTheKeyboard();
      if (screenshot) {
        processEventsFor(0.2);
        viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), screenshot);
      }
      auto finished = [&] {
        return field() != before || log().find("Paste not posted") != std::string::npos;
      };
      if (closeAfter) {
        processEventsFor(*closeAfter);
        run.pastedBeforeTheMenu = field() != before;
        input_->press(kXKeyEscape);
        input_->release(kXKeyEscape);
      }
      EXPECT_TRUE(processEventsUntil(finished, TextInjectionService::menuWaitBound + 30)) << log();
      // Past the restore of a paste that landed.
      processEventsFor(TextInjectionService::restoreDelay + 0.5);
      if (hostMenuShown()) {
        input_->press(kXKeyEscape);
        input_->release(kXKeyEscape);
        EXPECT_TRUE(processEventsUntil([&] { return !hostMenuShown(); }, 10));
      }
    }  // main's teardown
    processEventsUntil([&] { return field() != before; }, 1);
    run.landed = insertedText(before, field(), "hello world");
    run.clipboard = QApplication::clipboard()->text().toStdString();
    run.log = log();
    if (run.landed == "hello world" && run.clipboard == "the user's clipboard") {
      run.outcome = HostMenuOutcome::landed;
    } else if (run.landed.empty() && run.clipboard == "hello world" &&
               run.log.find("Paste not posted") != std::string::npos) {
      run.outcome = HostMenuOutcome::leftOnTheClipboard;
    }
    return run;
  }

  std::string bus_;
  std::unique_ptr<testsupport::ChildProcess> busDaemon_;
  std::unique_ptr<testsupport::ChildProcess> watcher_;
};

TEST_F(PasteUnderAStatusNotifierHost, ThePasteWaitsForTheHostsMenuOrLeavesTheTextOnTheClipboard) {
  if (IsSkipped() || HasFatalFailure()) return;
  if (fullSweep_) {
    // The menu opened at the release and every 30 ms from the result up to 690 ms, and
    // closed a second later: the paste waits for it, or the text stays on the clipboard.
    int landed = 0, left = 0, total = 0, before = 0;
    for (const auto& at : points(0.0)) {
      SCOPED_TRACE(at ? std::to_string(static_cast<int>(*at * 1000 + 0.5)) + " ms" : "release");
      HostMenuRun run = dictateWithTheHostsMenuOpen(at, 1.0);
      ++total;
      landed += run.outcome == HostMenuOutcome::landed;
      left += run.outcome == HostMenuOutcome::leftOnTheClipboard;
      before += run.outcome == HostMenuOutcome::landed && run.pastedBeforeTheMenu;
      EXPECT_NE(run.outcome, HostMenuOutcome::lost)
          << "landed \"" << run.landed << "\", clipboard \"" << run.clipboard << "\"\n"
          << run.log;
      if (HasFatalFailure()) return;
    }
    std::printf(
        "focus-host-menu: the text landed %d of %d times (%d before the menu opened, the rest "
        "once it closed); it stayed on the clipboard %d of %d times; lost %d\n",
        landed, total, before, left, total, total - landed - left);
    return;
  }
  struct Case {
    const char* name;
    std::optional<double> closeAfter;
    HostMenuOutcome outcome;
  };
  const Case cases[] = {
      {"closed after 2 s: the paste lands after it", 2.0, HostMenuOutcome::landed},
      {"left open: the text stays on the clipboard", std::nullopt,
       HostMenuOutcome::leftOnTheClipboard},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostMenuRun run = dictateWithTheHostsMenuOpen(std::nullopt, c.closeAfter,
                                                  first ? "focus-host-menu" : nullptr);
    first = false;
    EXPECT_TRUE(run.menuSeen) << "the host's menu never held the keyboard";
    EXPECT_FALSE(run.pastedBeforeTheMenu) << "the paste did not wait for the menu";
    EXPECT_EQ(run.outcome, c.outcome)
        << "landed \"" << run.landed << "\", clipboard \"" << run.clipboard << "\"\n"
        << run.log;
    if (HasFatalFailure()) return;
  }
}
// The user moves on to another application while the text is recognised.
//
// The user dictates into the field, then, once the key is up and while the text is
// recognised, clicks into the field of a second application. The focus stays there:
// nothing is typed into either field, the text is on the clipboard, the log says why and
// the overlay says the text was not pasted. The recognition is made slow (over a second on
// an idle machine) so that each click lands before the paste. DICTELLO_FOCUS_SWEEP=1 clicks
// at the release and every 30 ms up to 690 ms after it; else once, 0.2 s after it.

struct MovedOnRun {
  bool clickedBeforeTheResult = false;
  std::string focused;  // the title of the window with the focus at the end
  std::string inTarget;
  std::string inOther;
  std::string clipboard;  // as the application left it, before it ended
  bool noticeShown = false;
  std::string log;
};

class FocusWhenTheUserMovesOn : public FocusUnderAWindowManager {
 protected:
  static constexpr const char* kOtherTitle = "Other application";

  void startWithAnotherApplication() {
    // 60 products of a few ms each or more: the recognition outlasts the one click of a
    // plain run on a loaded machine too. The sweep clicks up to 690 ms after the release,
    // which an idle machine's recognition has passed by then: four times as many there.
    const bool sweeps = platform::environmentValue("DICTELLO_FOCUS_SWEEP").value_or("") == "1";
    forge::ToneSetOptions slow;
    slow.fault = forge::Fault::slowPrediction(sweeps ? 240 : 60);
    tones_ = forge::ToneSet(slow);
    start(QuitFrom::noTrayWindow);
    if (IsSkipped() || HasFatalFailure()) return;
    otherFile_ = home_ / "other-field.txt";
    other_ = std::make_unique<testsupport::ChildProcess>(
        DICTELLO_PASTE_TARGET,
        std::vector<std::string>{"paste-target", "--at", "40,330", "--title", kOtherTitle,
                                 otherFile_.string()},
        std::map<std::string, std::string>{
            {"DISPLAY", nested_->displayName()},
            {"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", platform::environmentValue("XDG_RUNTIME_DIR").value_or("/tmp")},
            {"QT_QPA_PLATFORM", "xcb"}},
        home_.path());
    ASSERT_TRUE(processEventsUntil([&] { return focusedTitle(display_) == kOtherTitle; }, 30))
        << "the other application never had the focus: " << other_->errorOutput();
  }

  void TearDown() override {
    other_.reset();
    FocusUnderAWindowManager::TearDown();
  }

  static DictationOverlayView* overlayCard() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "overlay") {
        return widget->findChild<DictationOverlayView*>("overlay.card");
      }
    }
    return nullptr;
  }

  MovedOnRun dictateAndMoveOn(double afterRelease) {
    MovedOnRun run;
    Logger::startNewRunForTesting();
    const std::string before = field();
    const std::string otherBefore = testsupport::readFile(otherFile_);
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      if (!startAndDictate(app, true)) return run;
      if (afterRelease > 0) processEventsFor(afterRelease);
      run.clickedBeforeTheResult = app.appState().lastTranscription().empty();
      const auto other = centreOfWindowTitled(display_, DefaultRootWindow(display_), kOtherTitle);
      EXPECT_TRUE(other.has_value());
      if (other) pointer_->click(other->x(), other->y());
      EXPECT_TRUE(processEventsUntil(
          [&] { return app.appState().lastTranscription() == "hello world"; }, 60))
          << log();
      // The paste is given up within the focus's bound after the result, or lands.
      DictationOverlayView* card = overlayCard();
      EXPECT_NE(card, nullptr);
      processEventsUntil(
          [&] {
            return (card && card->noticeTitle() == "NOT PASTED") || field() != before ||
                   testsupport::readFile(otherFile_) != otherBefore;
          },
          TextInjectionService::focusReturnBound + 10);
      run.noticeShown = card && card->noticeTitle() == "NOT PASTED";
      // Anything typed late would show by now.
      processEventsFor(0.5);
      run.focused = focusedTitle(display_);
      run.clipboard = QApplication::clipboard()->text().toStdString();
      run.log = log();
    }
    run.inTarget = insertedText(before, field(), "hello world");
    run.inOther = insertedText(otherBefore, testsupport::readFile(otherFile_), "hello world");
    return run;
  }

  std::vector<double> clickPoints() const {
    if (!fullSweep_) return {0.2};
    std::vector<double> at;
    for (int ms = 0; ms <= 690; ms += 30) at.push_back(ms / 1000.0);
    return at;
  }

  std::filesystem::path otherFile_;
  std::unique_ptr<testsupport::ChildProcess> other_;
};

TEST_F(FocusWhenTheUserMovesOn,
       AClickIntoAnotherApplicationDuringTheRecognitionKeepsTheFocusThere) {
  startWithAnotherApplication();
  if (IsSkipped() || HasFatalFailure()) return;
  int stayed = 0, onTheClipboard = 0, untouched = 0, told = 0, total = 0;
  for (double at : clickPoints()) {
    SCOPED_TRACE("clicked " + std::to_string(static_cast<int>(at * 1000 + 0.5)) +
                 " ms after the release");
    const MovedOnRun run = dictateAndMoveOn(at);
    ++total;
    stayed += run.focused == kOtherTitle;
    onTheClipboard += run.clipboard == "hello world";
    untouched += run.inTarget.empty() && run.inOther.empty();
    told += run.noticeShown;
    EXPECT_TRUE(run.clickedBeforeTheResult) << "the recognition was too fast for this check";
    EXPECT_EQ(run.focused, kOtherTitle) << run.log;
    EXPECT_EQ(run.inOther, "") << run.log;
    EXPECT_EQ(run.inTarget, "") << run.log;
    EXPECT_EQ(run.clipboard, "hello world") << run.log;
    EXPECT_TRUE(run.noticeShown) << run.log;
    EXPECT_NE(run.log.find("[TextInjection] Paste not posted: the focus is on another "
                           "application's window"),
              std::string::npos)
        << run.log;
    if (HasFatalFailure()) return;
  }
  std::printf(
      "focus-other-application: the focus stayed %d of %d times; the text was on the clipboard "
      "%d of %d times; no field got text %d of %d times; the notice showed %d of %d times\n",
      stayed, total, onTheClipboard, total, untouched, total, told, total);
}

}  // namespace
}  // namespace dictello
