// The onboarding window on the real X server of the test session: 480 × 480, without
// the window manager's frame, in the middle of the screen.
#include "tests/app/Views/Onboarding/OnboardingRig.hpp"

#include "app/Composition/OnboardingWindow.hpp"
#include "app/Composition/SceneManager.hpp"
#include "app/Models/SharedNames.hpp"
#include "app/Views/Onboarding/OnboardingView.hpp"
#include "platform/base/Environment.hpp"
#include "tests/app/Views/DesktopServicesOnXcb.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include <X11/Xlib.h>

namespace dictello {
namespace {

TEST(OnboardingWindowOnTheDesktop, FixedAndCentredOnTheScreen) {
  if (!platform::environmentValue("DISPLAY")) {
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  testsupport::DesktopLock lock;
  testing::OnboardingRig rig;  // the fake desktop's services, but real time and windows
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  viewtest::DesktopServicesOnXcb xcb(rig.desktop);
  platform::DesktopServices desktop = xcb.services();

  SceneManager scenes(xcb.application);
  scenes.registerWindow(std::string(WindowIdentifiers::onboarding), [&] {
    return std::make_unique<OnboardingWindow>(
        std::make_unique<OnboardingView>(rig.transcription, desktop, &rig));
  });
  QWidget* window = scenes.openWindow(WindowIdentifiers::onboarding);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(testsupport::runEventsUntil([&] { return window->isVisible(); }));
  // Long enough for the wave to have drawn itself in.
  QElapsedTimer timer;
  timer.start();
  testsupport::runEventsUntil([&] { return timer.elapsed() > 2300; }, 5000);

  // The display Qt uses (the log sandbox gives the application an environment of its own).
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display, ::Window(window->winId()), &attributes), 0);
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(attributes.width, 480);
  EXPECT_EQ(attributes.height, 480);
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, ::Window(window->winId()), attributes.root, 0, 0, &rootX, &rootY,
                        &child);
  XCloseDisplay(display);

  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(rootX, screen.x() + (screen.width() - 480) / 2);
  EXPECT_EQ(rootY, screen.y() + (screen.height() - 480) / 2);

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  viewtest::savePng(shot, "onboarding-desktop");
  // The window's dark ground is on the screen, where the window is.
  const QColor ground = shot.pixelColor(rootX + 20, rootY + 240);
  EXPECT_LE(ground.red(), 14);
  scenes.dismissWindow(WindowIdentifiers::onboarding);
}

}  // namespace
}  // namespace dictello
