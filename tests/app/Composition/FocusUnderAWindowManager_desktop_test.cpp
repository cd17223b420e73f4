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
#include "app/Extensions/Logger.hpp"
#include "app/Services/KorvaneSpeechEngine.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "platform/base/Environment.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/AppOnTheDesktop.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/NestedXServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WatchedWholeApplication.hpp"
#include "tools/forge/ToneSet.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
    environment_.emplace(values);
    qputenv("DISPLAY", nested_->displayName().c_str());
    display_ = XOpenDisplay(nested_->displayName().c_str());
    ASSERT_NE(display_, nullptr);

    const std::map<std::string, std::string> childEnvironment{
        {"DISPLAY", nested_->displayName()},
        {"HOME", home_.path().string()},
        {"XDG_RUNTIME_DIR", platform::environmentValue("XDG_RUNTIME_DIR").value_or("/tmp")},
        {"QT_QPA_PLATFORM", "xcb"}};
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
      target_ = std::make_unique<testsupport::ChildProcess>(
          DICTELLO_PASTE_TARGET,
          std::vector<std::string>{"paste-target", "--at", "40,120", textFile_.string()},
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

  // One run of the application: a dictation of "hello world", and Quit `afterResult`
  // seconds after the text was recognised (at the key's release when nothing).
  QuitRun dictateAndQuit(std::optional<double> afterResult, const char* screenshot = nullptr) {
    QuitRun run;
    Logger::startNewRunForTesting();
    const auto logFile = home_ / ".dictello.log";
    auto log = [&] { return testsupport::readFile(logFile); };
    const std::string before = field();
    {
      testsupport::WatchedWholeApplication whole(source_->sourceName(),
                                                 home_ / "config" / "Dictello.conf");
      DictelloApp& app = whole.app;
      app.start();
      EXPECT_TRUE(processEventsUntil(
          [&] { return log().find("Parakeet v2 ready in") != std::string::npos; }, 120))
          << log();
      if (from_ == QuitFrom::noTrayWindow) {
        EXPECT_TRUE(processEventsUntil(
            [&] { return app.tray().fallbackWindow() && app.tray().fallbackWindow()->isVisible(); },
            30));
        // Beside the target, not over it.
        app.tray().fallbackWindow()->move(560, 120);
        processEventsFor(0.2);
      }
      EXPECT_TRUE(focusTheTarget()) << "the target's field would not take the focus";
      QApplication::clipboard()->setText("the user's clipboard");

      EXPECT_TRUE(testsupport::dictateHolding(
          *input_, testsupport::kXKeyRightAlt, *source_, recording_,
          [&] { return app.appState().dictationStatus() == DictationStatus::listening; }))
          << "keys down: " << keysDown(display_) << "; focus on \"" << focusedTitle(display_)
          << "\"\n"
          << log();
      // The application has seen the key come up (a quit before that finds the dictation
      // still listening, which it drops).
      EXPECT_TRUE(processEventsUntil(
          [&] { return app.appState().dictationStatus() != DictationStatus::listening; }, 30));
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
                                     AppDelegate::quitWaitBound + 30))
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

}  // namespace
}  // namespace dictello
