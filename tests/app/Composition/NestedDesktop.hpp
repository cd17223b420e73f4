#pragma once
// The nested desktop the focus tests run on: a nested X server (Xephyr) of the test's own,
// with a window manager (openbox) on it and, for the tray's menu, a tray host (trayer); the
// user's text field in another application (paste-target, which takes the focus once, as it
// starts, and never takes it back); the whole application started on it with a tone model
// set in the store and the recording fed through a sound source. The other desktop tests keep
// their session without a window manager, and none of this outlives the test.
//
// NestedDesktop is the fixture: start() brings the session up, startAndDictate() starts the
// application and dictates "hello world" into the field. A family of tests derives from it
// and adds what it does once the dictation is under way (FocusUnderAWindowManager: the quit
// sweep; PasteUnderAStatusNotifierHost: a tray host's own menu; FocusWhenTheUserMovesOn: the
// user clicks into another application). One case per process, as CTest runs them (the
// test's Qt stays on its nested display).
//
// DICTELLO_FOCUS_SWEEP=1 makes each case a sweep over the points of points()
// (scripts/focus-sweep runs them and prints the counts). A program that includes this is
// given paste-target's path as DICTELLO_PASTE_TARGET (tests/app/Composition/CMakeLists.txt).
// Thread safety: the test's main thread only.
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

namespace dictello::desktoptest {

using testsupport::processEventsFor;
using testsupport::processEventsUntil;

// The title of the top-level window that holds `window`, "" when it has none.
inline std::string titleOf(Display* display, ::Window window) {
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

inline std::string focusedTitle(Display* display) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return titleOf(display, focus);
}

inline bool windowManagerRuns(Display* display) {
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
inline std::optional<QPoint> centreOfWindowTitled(Display* display, ::Window window,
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
inline std::string namedWindows(Display* display, ::Window window) {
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

inline constexpr unsigned kXKeyEnd = 115;  // under the evdev rules

// What the field gained: `expected` when it was inserted whole somewhere (the cursor may
// not be at the end), else the field's new text.
inline std::string insertedText(const std::string& before, const std::string& after,
                                const std::string& expected) {
  for (std::size_t at = after.find(expected); at != std::string::npos;
       at = after.find(expected, at + 1)) {
    if (std::string(after).erase(at, expected.size()) == before) return expected;
  }
  return after == before ? std::string() : after;
}

// The key codes held down on the display, for a failure's message.
inline std::string keysDown(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  std::string down;
  for (int code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) down += std::to_string(code) + " ";
  }
  return down.empty() ? "none" : down;
}

// Where the case clicks Quit, and so which tray the session has: none (the menu-bar view
// opens as a window), or an XEmbed tray (trayer) with the icon's menu.
enum class QuitFrom { noTrayWindow, trayMenu };

class NestedDesktop : public ::testing::Test {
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

  // The points Quit is clicked at: the release, then seconds after the result; without
  // the sweep, only `single`.
  std::vector<std::optional<double>> points(double single) const {
    if (!fullSweep_) return {single};
    std::vector<std::optional<double>> at{std::nullopt};
    for (int ms = 0; ms <= 690; ms += 30) at.emplace_back(ms / 1000.0);
    return at;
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

}  // namespace dictello::desktoptest
