// The overlay panel on the real X server of the test session: outside the window
// manager's control, and a click on it leaves the keyboard focus where it was.
#include "app/Models/AppState.hpp"
#include "app/Theme/Theme.hpp"
#include "app/Views/Overlay/OverlayPanelController.hpp"
#include "platform/base/Environment.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/qt/QtApplication.hpp"
#include "platform/desktop/qt/QtMainQueue.hpp"
#include "platform/desktop/system/SystemClock.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"
#include "tests/support/TempDir.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <csignal>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dictello {
namespace {

// Spins the Qt event loop for a wall-clock interval, giving runEventsUntil a limit one second
// beyond it.
void processEventsFor(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  testsupport::runEventsUntil([&] { return timer.elapsed() >= milliseconds; }, milliseconds + 1000);
}

// The test program's application on the session's X server.
QApplication& xcbApplication() {
  // Qt reads this variable when the QApplication is created, so it must be set before
  // viewtest::application() first builds one. The tests then assert the platform name, because an
  // application already made on another platform keeps that platform.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return viewtest::application();
}

TEST(OverlayOnTheDesktop, OverrideRedirectAndAClickLeavesTheFocusWhereItWas) {
  // Without DISPLAY there is no X server to open, so the test is skipped rather than failed.
  if (!platform::environmentValue("DISPLAY")) {
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  QApplication& app = xcbApplication();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");

  platform::SystemClock clock;
  platform::QtMainQueue queue;
  platform::QtApplication application;
  platform::InMemoryUserDefaults defaults;
  AppState state(defaults);

  // A plain window with a focused line edit is the window being typed into. The assertion waits
  // until Qt reports the field focused before the X focus is recorded.
  QWidget editor;
  editor.setWindowTitle("Focused editor");
  auto* layout = new QVBoxLayout(&editor);
  auto* field = new QLineEdit(&editor);
  layout->addWidget(field);
  editor.setGeometry(100, 100, 300, 80);
  editor.show();
  editor.activateWindow();
  field->setFocus();
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return QApplication::focusWidget() == field; }));

  // A second Xlib connection, separate from Qt's, reads the server's input focus and sends
  // synthetic events through XTest.
  Display* display = XOpenDisplay(platform::environmentValue("DISPLAY")->c_str());
  ASSERT_NE(display, nullptr);
  ::Window focusBefore = 0;
  int revert = 0;
  XGetInputFocus(display, &focusBefore, &revert);

  OverlayPanelController overlay(state, clock, queue, application);
  state.setDictationStatus(DictationStatus::listening);
  overlay.show();
  // Waits for the fade-in to reach alpha 1, then runs 300 ms more of events before the window's
  // attributes are read.
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return overlay.alpha() == 1.0; }));
  processEventsFor(300);
  QWidget& panel = overlay.panel();
  ASSERT_TRUE(panel.isVisible());

  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display, ::Window(panel.winId()), &attributes), 0);
  // With override_redirect set, the window manager neither places nor decorates the panel. Its
  // geometry therefore matches the computed origin exactly: x + width / 2 - 90 and y + height -
  // 140 of the primary screen's available area.
  EXPECT_EQ(attributes.override_redirect, True);
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(attributes.width, 180);
  EXPECT_EQ(attributes.height, 60);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(panel.geometry(), QRect(screen.x() + screen.width() / 2 - 90,
                                    screen.y() + screen.height() - 140, 180, 60));

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  viewtest::savePng(shot, "overlay-desktop");
  // The card is on the screen: its fill at its centre-left, and the wave lit somewhere.
  const QPoint origin = panel.geometry().topLeft();
  // The red channel is read from a grab of the whole screen, so this checks what the X server
  // displays, not what the widget paints.
  EXPECT_LE(shot.pixelColor(origin + QPoint(8, 30)).red(), 14);

  // Click the middle of the card.
  const QPoint centre = panel.geometry().center();
  // The pointer moves to the centre, then button 1 is pressed and released. XSync flushes the
  // requests before 400 ms of events let any focus change arrive.
  XTestFakeMotionEvent(display, -1, centre.x(), centre.y(), CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  processEventsFor(400);

  ::Window focusAfter = 0;
  XGetInputFocus(display, &focusAfter, &revert);
  // Focus is checked at both the X and the Qt level; the panel must not become active, and the
  // click must not move it.
  EXPECT_EQ(focusAfter, focusBefore);
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_FALSE(panel.isActiveWindow());
  EXPECT_EQ(panel.pos(), origin);

  // Keys still reach the field.
  const KeyCode a = XKeysymToKeycode(display, XStringToKeysym("a"));
  // A real key press through the server must land in the field, showing focus was kept and not
  // merely reported.
  XTestFakeKeyEvent(display, a, True, CurrentTime);
  XTestFakeKeyEvent(display, a, False, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return field->text() == "a"; }, 5000))
      << field->text().toStdString();

  state.setDictationStatus(DictationStatus::idle);
  overlay.hide();
  // The hide is waited on because the fade-out runs on the real clock and Qt's queue.
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return !panel.isVisible(); }, 5000));
  // Closes the extra Xlib connection; the cast of app below keeps the otherwise unused reference
  // from a warning.
  XCloseDisplay(display);
  (void)app;
}

TEST(OverlayOnTheDesktop, FadesThroughTheCompositorWhileOneRuns) {
  if (!platform::environmentValue("DISPLAY")) {
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  xcbApplication();
  // The session must start with no compositor, so that compositing seen later comes from the child
  // process and its end can be observed.
  ASSERT_FALSE(compositingManagerRunning()) << "the test session runs no compositor of its own";

  platform::SystemClock clock;
  platform::QtMainQueue queue;
  platform::QtApplication application;
  platform::InMemoryUserDefaults defaults;
  AppState state(defaults);
  OverlayPanelController overlay(state, clock, queue, application);

  testsupport::TempDir output;
  // xcompmgr -n runs on the session's display with its output kept in the temporary folder.
  // Readiness is polled for up to 10 s, and errorOutput explains a failure.
  testsupport::ChildProcess compositor("xcompmgr", {"xcompmgr", "-n"},
                                       {{"DISPLAY", *platform::environmentValue("DISPLAY")}},
                                       output.path());
  ASSERT_TRUE(testsupport::runEventsUntil([] { return compositingManagerRunning(); }, 10000))
      << compositor.errorOutput();

  overlay.show();
  // The compositor is found running at this show, so no corner mask is set and window opacity
  // follows the fade, down to 0 once hidden.
  EXPECT_TRUE(overlay.isCompositing());
  EXPECT_TRUE(overlay.panel().mask().isEmpty());
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return overlay.alpha() == 1.0; }));
  processEventsFor(100);
  EXPECT_EQ(overlay.panel().windowOpacity(), 1.0);
  overlay.hide();
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return !overlay.panel().isVisible(); }, 5000));
  EXPECT_EQ(overlay.panel().windowOpacity(), 0.0);

  ::kill(compositor.pid(), SIGTERM);
  // The expected status is 128 plus the signal number for a child ended by SIGTERM.
  ASSERT_EQ(compositor.wait(), 128 + SIGTERM) << compositor.errorOutput();
  EXPECT_TRUE(testsupport::runEventsUntil([] { return !compositingManagerRunning(); }, 10000));
  // Back without a compositor: the next show cuts the corners again.
  overlay.show();
  EXPECT_FALSE(overlay.isCompositing());
  EXPECT_FALSE(overlay.panel().mask().isEmpty());
  EXPECT_EQ(overlay.panel().windowOpacity(), 1.0);
  overlay.hide();
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return !overlay.panel().isVisible(); }, 5000));
}

}  // namespace
}  // namespace dictello
