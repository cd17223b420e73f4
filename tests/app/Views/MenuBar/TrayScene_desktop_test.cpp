// The tray icon in the test session's tray: it takes the icon, a click on the icon opens
// the menu-bar window hung under it, and a second click or Escape closes it again; the
// icon is drawn in the foreground colour the tray host announces; when the tray host goes,
// the menu-bar window comes up as a window of its own, and gives way when a new host docks
// the icon.
#include "tests/app/Views/DesktopServicesOnXcb.hpp"

#include "app/Models/AppState.hpp"
#include "app/ViewSupport/AppStateSignals.hpp"
#include "app/Views/MenuBar/StatusBarPopup.hpp"
#include "app/Views/MenuBar/TrayScene.hpp"
#include "platform/base/Environment.hpp"
#include "tests/app/Views/ViewTestSupport.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dictello {
namespace {

class TrayOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::environmentValue("DISPLAY")) {
      GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    viewtest::application();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The display Qt uses (the test's environment may differ from the process's).
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) {
      // The session's tray host announces no colours, as before the test.
      if (const ::Window manager = trayManager()) {
        XDeleteProperty(display_, manager, coloursAtom());
        XSync(display_, False);
      }
      XCloseDisplay(display_);
    }
  }

  ::Window trayManager() {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False));
  }
  Atom coloursAtom() { return XInternAtom(display_, "_NET_SYSTEM_TRAY_COLORS", False); }
  // The events Qt's own connection asks of window. X keeps one mask per client and window,
  // and Qt's tray code needs StructureNotifyMask on the manager's to hear it go.
  long qtEventMask(::Window window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    XWindowAttributes attributes{};
    if (!x11 || !XGetWindowAttributes(x11->display(), window, &attributes)) return 0;
    return attributes.your_event_mask;
  }
  // What a tray host writes on its manager window: foreground, error, warning and success
  // colours, three 16-bit components each; only the foreground differs here.
  void announceForeground(::Window manager, QRgba64 foreground) {
    long colours[12] = {foreground.red(),
                        foreground.green(),
                        foreground.blue(),
                        0xffff,
                        0,
                        0,
                        0xffff,
                        0xffff,
                        0,
                        0,
                        0xffff,
                        0};
    XChangeProperty(display_, manager, coloursAtom(), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(colours), 12);
    XSync(display_, False);
  }

  void click(QPoint at) {
    XTestFakeMotionEvent(display_, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }
  void pressEscape() {
    const KeyCode escape = XKeysymToKeycode(display_, XK_Escape);
    XTestFakeKeyEvent(display_, escape, True, CurrentTime);
    XTestFakeKeyEvent(display_, escape, False, CurrentTime);
    XSync(display_, False);
  }
  // Where the window's top-left corner is on the root window.
  QPoint onRoot(QWidget& window) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, ::Window(window.winId()), DefaultRootWindow(display_), 0, 0, &x,
                          &y, &child);
    return {x, y};
  }

  // Where the icon shows on the root window once the tray host has taken its window in;
  // an empty rectangle before that.
  QRect iconInTheTray() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (std::string(widget->metaObject()->className()) != "QSystemTrayIconSys") continue;
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, ::Window(widget->winId()), &root, &parent, &children, &count)) {
        return {};
      }
      if (children) XFree(children);
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, ::Window(widget->winId()), &attributes);
      if (parent == root || attributes.map_state != IsViewable) return {};
      return QRect(onRoot(*widget), QSize(attributes.width, attributes.height));
    }
    return {};
  }

  // Waits until the icon sits in the tray, on the screen, and its geometry says where.
  bool iconShownInTheTray(TrayScene& tray) {
    return testsupport::runEventsUntil([&] {
      const QRect shown = iconInTheTray();
      return !shown.isEmpty() && tray.trayIcon().geometry() == shown &&
             QGuiApplication::primaryScreen()->availableGeometry().contains(shown);
    });
  }

  testsupport::DesktopLock lock_;
  Display* display_ = nullptr;
};

TEST_F(TrayOnTheDesktop, AClickOnTheIconOpensTheMenuBarWindowUnderItAndASecondClosesIt) {
  platform::FakeDesktop fake;
  viewtest::DesktopServicesOnXcb desktop(fake);
  AppState state(fake.userDefaults);
  AppStateSignals stateSignals(state, desktop.queue);
  MenuBarActions actions;
  actions.openSettings = [] {};
  actions.terminate = [] {};
  TrayScene tray(stateSignals, desktop.services(), actions);

  // The tray host starts with the session; give it a moment to take the tray selection.
  ASSERT_TRUE(testsupport::runEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << "no tray host on the display";
  ASSERT_TRUE(tray.show());
  EXPECT_EQ(tray.fallbackWindow(), nullptr);
  // The icon has a size before the tray has taken it in, and the tray host may still be
  // moving its panel into place: wait until the icon sits in the tray, on the screen, and
  // the icon's geometry says where.
  ASSERT_TRUE(iconShownInTheTray(tray)) << "the tray never took the icon in on the screen";
  const QRect icon = tray.trayIcon().geometry();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

  click(icon.center());
  ASSERT_TRUE(
      testsupport::runEventsUntil([&] { return tray.popup() && tray.popup()->isVisible(); }));
  StatusBarPopup& popup = *tray.popup();
  ASSERT_EQ(popup.width(), 260);
  const int centre = icon.x() + icon.width() / 2;
  const QPoint expected(std::clamp(centre - 130, available.left(), available.right() + 1 - 260),
                        icon.y() + icon.height() + 4);
  EXPECT_EQ(popup.pos(), expected);
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return onRoot(popup) == expected; }))
      << "on the root window at " << onRoot(popup).x() << "," << onRoot(popup).y();

  // Once the status row has settled, for a person to look at.
  testsupport::runEventsUntil([] { return false; }, 700);
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  viewtest::savePng(shot, "tray-desktop");
  // The popup's dark ground is on the screen under the icon.
  EXPECT_LE(shot.pixelColor(expected + QPoint(20, popup.height() - 6)).red(), 40);

  click(icon.center());
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.popup() == nullptr; }))
      << "a second click on the icon left the window open";
  // At once again: this click reaches the icon as the second of a double click.
  click(icon.center());
  ASSERT_TRUE(
      testsupport::runEventsUntil([&] { return tray.popup() && tray.popup()->isVisible(); }));
  pressEscape();
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.popup() == nullptr; }))
      << "Escape left the window open";
}

TEST_F(TrayOnTheDesktop, TheIconIsDrawnInTheForegroundTheTrayAnnouncesAndWhiteWithoutOne) {
  ASSERT_TRUE(testsupport::runEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << "no tray host on the display";
  const ::Window manager = trayManager();
  ASSERT_NE(manager, 0u);
  // A light panel's dark foreground, in a blue that stands apart from the tray's grey.
  const QRgba64 darkBlue = QRgba64::fromRgba64(0x1000, 0x1800, 0x9000, 0xffff);
  announceForeground(manager, darkBlue);

  platform::FakeDesktop fake;
  viewtest::DesktopServicesOnXcb desktop(fake);
  AppState state(fake.userDefaults);
  AppStateSignals stateSignals(state, desktop.queue);
  TrayScene tray(stateSignals, desktop.services(), MenuBarActions{});
  EXPECT_EQ(tray.iconTint(), QColor(darkBlue));
  ASSERT_TRUE(tray.show());
  ASSERT_TRUE(iconShownInTheTray(tray)) << "the tray never took the icon in on the screen";
  // Qt looked for the tray before the scene came: its watch of the manager holds as well.
  EXPECT_NE(qtEventMask(manager) & StructureNotifyMask, 0) << "Qt's mask was replaced";

  // On the screen: the figure's pixels are blue, none of them white.
  const QRect icon = tray.trayIcon().geometry();
  auto shownInTheTray = [&] {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height())
        .toImage();
  };
  int blue = 0, light = 0;
  ASSERT_TRUE(testsupport::runEventsUntil([&] {
    const QImage shot = shownInTheTray();
    blue = light = 0;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QColor pixel = shot.pixelColor(x, y);
        if (pixel.blue() - pixel.red() > 40) ++blue;
        if (pixel.red() > 160 && pixel.green() > 160 && pixel.blue() > 160) ++light;
      }
    }
    return blue > 10;
  })) << "no blue figure in the tray ("
      << light << " light pixels)";
  EXPECT_EQ(light, 0);
  // Six times the size, for a person to look at.
  const QImage shot = shownInTheTray();
  viewtest::savePng(shot.scaled(shot.size() * 6, Qt::IgnoreAspectRatio, Qt::FastTransformation),
                    "tray-icon-dark-foreground");

  // The host announces another colour, then none: the icon follows, back to white.
  const QRgba64 darkGreen = QRgba64::fromRgba64(0x0800, 0x5000, 0x0800, 0xffff);
  announceForeground(manager, darkGreen);
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.iconTint() == QColor(darkGreen); }));
  XDeleteProperty(display_, manager, coloursAtom());
  XSync(display_, False);
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.iconTint() == QColor(Qt::white); }));
}

// What the test session starts as its tray host, for a test that replaces it.
void startTrayHost() {
  const std::string folder = platform::environmentValue("DICTELLO_SESSION_DIR").value_or("/tmp");
  QProcess host;
  host.setProgram("trayer");
  host.setArguments({"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                     "--height", "24", "--SetDockType", "true", "--transparent", "true", "--alpha",
                     "0", "--tint", "0x202020"});
  host.setStandardOutputFile(QString::fromStdString(folder + "/trayer-again.log"));
  host.setStandardErrorFile(QString::fromStdString(folder + "/trayer-again.log"));
  // It outlives the test, as the session's first host would have: the session's display
  // ends it when it goes.
  ASSERT_TRUE(host.startDetached()) << "trayer does not start";
}

// Set up as main does: the scene, with its watch of the host, before anything of Qt has
// looked for the tray; then the icon is shown.
TEST_F(TrayOnTheDesktop, AHostThatGoesLeavesTheWindowOnTheScreenUntilTheNextTakesTheIcon) {
  // The test ends the session's tray host: never a desktop's own.
  if (!platform::environmentValue("DICTELLO_SESSION_DIR")) {
    GTEST_SKIP() << "not in a session of scripts/test-session";
  }
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return trayManager() != 0; }))
      << "no tray host on the display";
  platform::FakeDesktop fake;
  viewtest::DesktopServicesOnXcb desktop(fake);
  AppState state(fake.userDefaults);
  AppStateSignals stateSignals(state, desktop.queue);
  TrayScene tray(stateSignals, desktop.services(), MenuBarActions{});
  ASSERT_TRUE(tray.show());
  ASSERT_TRUE(iconShownInTheTray(tray)) << "the tray never took the icon in on the screen";

  // Qt's own watch of the manager window (for its end) and the scene's (for its colours)
  // both hold.
  const ::Window first = trayManager();
  EXPECT_NE(qtEventMask(first) & StructureNotifyMask, 0) << "Qt's mask was replaced";
  const QRgba64 darkBlue = QRgba64::fromRgba64(0x1000, 0x1800, 0x9000, 0xffff);
  announceForeground(first, darkBlue);
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.iconTint() == QColor(darkBlue); }))
      << "the colours the host announced were not heard";

  // The host goes as a crash would take it: the server drops its connection.
  XKillClient(display_, first);
  XSync(display_, False);
  ASSERT_TRUE(testsupport::runEventsUntil([&] {
    return tray.fallbackWindow() != nullptr && tray.fallbackWindow()->isVisible();
  })) << "no window took the icon's place";
  EXPECT_EQ(trayManager(), 0u);
  testsupport::runEventsUntil([] { return false; }, 700);
  viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray-host-gone");

  startTrayHost();
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.fallbackWindow() == nullptr; }))
      << "the window stayed when a new tray came";
  ASSERT_TRUE(iconShownInTheTray(tray)) << "the new tray never took the icon in";
  // The server may give the new host's window the old one's number.
  const ::Window second = trayManager();
  testsupport::runEventsUntil([] { return false; }, 700);
  viewtest::savePng(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray-host-back");
  // The new host's colours are heard as well.
  const QRgba64 darkGreen = QRgba64::fromRgba64(0x0800, 0x5000, 0x0800, 0xffff);
  announceForeground(second, darkGreen);
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return tray.iconTint() == QColor(darkGreen); }));
}

}  // namespace
}  // namespace dictello
