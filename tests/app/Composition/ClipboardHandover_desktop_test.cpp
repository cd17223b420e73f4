/*
 * Checks on a real X display that text set on the Linux desktop's pasteboard reaches a clipboard
 * manager only when the desktop is destroyed, not while it is alive.
 */
#include "app/Composition/LinuxDesktop.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"
#include "tests/support/TempDir.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include "tests/support/ClipboardManagerDouble.hpp"

namespace dictello {
namespace {

TEST(ClipboardAtExit, TheContentsGoToTheClipboardManagerBeforeTheApplicationGoes) {
  if (!platform::environmentValue("DISPLAY")) {
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  testsupport::TempDir home;
  // Static because QApplication needs argc and argv to stay valid for its whole lifetime.
  static int argc = 3;
  static char name[] = "clipboard-handover-test";
  static char platformFlag[] = "-platform";
  static char xcb[] = "xcb";
  static char* argv[] = {name, platformFlag, xcb, nullptr};
  // Never destroyed: the check is that the handover came before the application goes.
  static QApplication* application = new QApplication(argc, argv);
  (void)application;

  testsupport::ClipboardManagerDouble manager(testsupport::ClipboardManagerDouble::Answers::saving);
  // The double must be owned before the desktop exists, or the handover would have no receiver.
  ASSERT_TRUE(manager.owned());
  auto desktop =
      std::make_unique<LinuxDesktop>(LinuxDesktop::Options{"", home / "config" / "Dictello.conf"});
  desktop->services().pasteboard.setString("the user's words, restored");
  // The predicate never holds, so events run for the full wait, and still nothing may be saved.
  testsupport::runEventsUntil([] { return false; }, 100);
  EXPECT_FALSE(manager.saved());

  desktop.reset();  // the application's teardown
  EXPECT_EQ(manager.saved(), std::optional<std::string>("the user's words, restored"));
}

}  // namespace
}  // namespace dictello
