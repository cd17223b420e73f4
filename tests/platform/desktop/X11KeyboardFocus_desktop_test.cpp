// Asking for the focus on a real X server under a window manager (openbox, on a nested
// Xephyr of the test's own, so the session's display keeps its own state): a shown window
// is asked for, and a window that is off the screen is not, the answer saying what the
// user did with it. A minimised window, or one on another virtual desktop, is not gone.
#include "platform/desktop/x11/X11KeyboardFocus.hpp"

#include "platform/base/Environment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/NestedXServer.hpp"
#include "tests/support/ProcessUnderTest.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {
namespace {

using testsupport::ProcessUnderTest;

// The first 32-bit item of a property, or -1 when it is not set.
long cardinal(Display* display, ::Window window, const char* name, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type,
                         &actualType, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    value = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return value;
}

bool viewable(Display* display, ::Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Sends the root a client message about window (the root for the desktop's own), as a
// pager does (second: the source, or a time).
void askTheManager(Display* display, ::Window window, const char* message, long first,
                   long second) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

// A nested server of the test's own with openbox on it, DISPLAY naming it while the object
// lives; failures to start are the test's.
struct UnderOpenbox {
  UnderOpenbox() {
    EXPECT_NE(display, nullptr);
    if (!display) return;
    windowManager = std::make_unique<testsupport::ChildProcess>(
        "openbox", std::vector<std::string>{"openbox", "--sm-disable"},
        std::map<std::string, std::string>{{"DISPLAY", nested.displayName()},
                                           {"HOME", home.path().string()}},
        home.path());
    EXPECT_TRUE(ProcessUnderTest::waitUntil(
        [&] {
          return cardinal(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK",
                          XA_WINDOW) > 0;
        },
        30))
        << "openbox never took the display: " << windowManager->errorOutput();
  }
  ~UnderOpenbox() {
    if (display) XCloseDisplay(display);
  }

  testsupport::NestedXServer nested{640, 480};
  testsupport::TempDir home;
  testsupport::ScopedEnvironment environment{{{"DISPLAY", nested.displayName()}}};
  Display* display = XOpenDisplay(nested.displayName().c_str());
  std::unique_ptr<testsupport::ChildProcess> windowManager;
};

// A window of an application's, shown by the manager.
::Window showManagedWindow(Display* display, const char* name,
                           const testsupport::ChildProcess& windowManager) {
  const ::Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 40, 200, 120, 0, 0, 0);
  XStoreName(display, window, name);
  XMapWindow(display, window);
  XFlush(display);
  // A map request the manager gets while it is still starting up can be lost: it is
  // asked again now and then.
  int polls = 0;
  EXPECT_TRUE(ProcessUnderTest::waitUntil(
      [&] {
        if (++polls % 25 == 0) XMapWindow(display, window);
        return viewable(display, window) &&
               cardinal(display, window, "WM_STATE", XInternAtom(display, "WM_STATE", False)) ==
                   NormalState;
      },
      30))
      << windowManager.errorOutput();
  return window;
}

TEST(X11KeyboardFocusRequests, AWindowOffTheScreenIsNotAskedForAndTheAnswerSaysWhy) {
  if (!environmentValue("DISPLAY"))
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  UnderOpenbox desktop;
  ASSERT_FALSE(testing::Test::HasFailure());
  Display* display = desktop.display;

  struct Case {
    const char* name;
    std::function<void(::Window)> action;
    std::function<bool(::Window)> done;  // the desktop shows the action's outcome
    FocusRequest expected;
  } cases[] = {
      {"shown", [](::Window) {}, [](::Window) { return true; }, FocusRequest::made},
      {"closed", [&](::Window w) { XDestroyWindow(display, w); }, [](::Window) { return true; },
       FocusRequest::windowGone},
      {"minimised", [&](::Window w) { XIconifyWindow(display, w, DefaultScreen(display)); },
       [&](::Window w) { return !viewable(display, w); }, FocusRequest::windowMinimised},
      {"moved to another virtual desktop",
       [&](::Window w) { askTheManager(display, w, "_NET_WM_DESKTOP", 1, 2); },
       [&](::Window w) { return !viewable(display, w); }, FocusRequest::windowOnAnotherDesktop},
      {"on a virtual desktop the user left",
       [&](::Window) {
         askTheManager(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP", 2, CurrentTime);
       },
       [&](::Window w) { return !viewable(display, w); }, FocusRequest::windowOnAnotherDesktop},
      {"withdrawn", [&](::Window w) { XWithdrawWindow(display, w, DefaultScreen(display)); },
       [&](::Window w) { return !viewable(display, w); }, FocusRequest::windowNotShown},
  };
  X11KeyboardFocus focus({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back on the first desktop, with a window of an application's shown there.
    askTheManager(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP", 0, CurrentTime);
    const ::Window window = showManagedWindow(display, c.name, *desktop.windowManager);
    ASSERT_FALSE(testing::Test::HasFailure());
    c.action(window);
    XSync(display, False);
    ASSERT_TRUE(ProcessUnderTest::waitUntil([&] { return c.done(window); }, 30));
    FocusRequest answer = FocusRequest::made;
    EXPECT_TRUE(ProcessUnderTest::waitUntil(
        [&] { return (answer = focus.requestFocus(window)) == c.expected; }, 10))
        << "answered " << static_cast<int>(answer);
  }
}

// A user who goes on to a virtual desktop without windows leaves the focus on a window of
// the manager's own: no application's window has it, and the window the dictation was
// spoken into is not asked for, the answer saying where it is.
TEST(X11KeyboardFocusRequests, OnAnEmptyVirtualDesktopNoApplicationsWindowHasTheFocus) {
  if (!environmentValue("DISPLAY"))
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  UnderOpenbox desktop;
  ASSERT_FALSE(testing::Test::HasFailure());
  Display* display = desktop.display;
  const ::Window window = showManagedWindow(display, "spoken into", *desktop.windowManager);
  ASSERT_FALSE(testing::Test::HasFailure());
  X11KeyboardFocus focus({});
  ASSERT_EQ(focus.requestFocus(window), FocusRequest::made);
  ASSERT_TRUE(ProcessUnderTest::waitUntil([&] { return focus.focusedWindow() == window; }, 30));

  askTheManager(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP", 2, CurrentTime);
  ASSERT_TRUE(ProcessUnderTest::waitUntil([&] { return !viewable(display, window); }, 30));
  FocusWindow focused = window;
  EXPECT_TRUE(ProcessUnderTest::waitUntil(
      [&] { return (focused = focus.focusedWindow()) == kNoWindow; }, 10))
      << "the focus is taken for window " << focused;
  EXPECT_EQ(focus.requestFocus(window), FocusRequest::windowOnAnotherDesktop);
}

// Without a window manager the focus is set directly, and reverts as the session's did once
// the window goes: to the pointer where it followed the pointer, so that typing follows the
// pointer again; to the window's parent where it was set on a window so.
TEST(X11KeyboardFocusRequests, WithoutAManagerTheFocusRevertsAsTheSessionsDid) {
  if (!environmentValue("DISPLAY"))
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  testsupport::NestedXServer nested(640, 480);
  testsupport::ScopedEnvironment environment({{"DISPLAY", nested.displayName()}});
  Display* display = XOpenDisplay(nested.displayName().c_str());
  ASSERT_NE(display, nullptr);
  const ::Window root = DefaultRootWindow(display);
  auto inputFocus = [&] {
    ::Window window = None;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    return std::make_pair(window, revert);
  };
  ASSERT_EQ(inputFocus().first, static_cast<::Window>(PointerRoot)) << "a new server's focus";
  auto showWindow = [&] {
    const ::Window window = XCreateSimpleWindow(display, root, 40, 40, 200, 120, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
  };
  struct Case {
    const char* name;
    std::function<void()> session;  // sets the session's focus
    int revert;                     // the target's
    ::Window after;                 // the focus once the target has gone
  } cases[] = {
      {"the focus follows the pointer",
       [&] { XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime); },
       RevertToPointerRoot, static_cast<::Window>(PointerRoot)},
      {"the focus was set on a window",
       [&] { XSetInputFocus(display, showWindow(), RevertToParent, CurrentTime); }, RevertToParent,
       root},
  };
  X11KeyboardFocus focus({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.session();
    XSync(display, False);
    const ::Window target = showWindow();
    ASSERT_EQ(focus.requestFocus(target), FocusRequest::made);
    EXPECT_EQ(inputFocus(), std::make_pair(target, c.revert));
    XDestroyWindow(display, target);
    XSync(display, False);
    EXPECT_EQ(inputFocus().first, c.after);
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace platform
