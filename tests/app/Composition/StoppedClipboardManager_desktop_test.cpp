// The end of the application beside a clipboard manager that has stopped (SIGSTOP'd, say):
// it owns CLIPBOARD_MANAGER and answers nothing. The handover waits for it within its own
// bound and the log says once that the manager did not answer; Qt's own handover, as the
// application is destroyed, does not ask it again and wait its 5 s on top.
#include "app/Composition/LinuxDesktop.hpp"
#include "app/Composition/QuitSequence.hpp"
#include "platform/base/Environment.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/QtEventLoopWait.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

// Last: Xlib's macros (None, Bool, True...) clash with the headers above.
#include "tests/support/ClipboardManagerDouble.hpp"

namespace dictello {
namespace {

TEST(ClipboardAtExit, AStoppedClipboardManagerHoldsTheEndOnlyWithinTheHandoversBound) {
  if (!platform::environmentValue("DISPLAY")) {
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  }
  testsupport::DesktopLock lock;
  testing::LogSandbox log({{"DISPLAY", *platform::environmentValue("DISPLAY")}});
  static int argc = 3;
  static char name[] = "stopped-clipboard-manager-test";
  static char platformFlag[] = "-platform";
  static char xcb[] = "xcb";
  static char* argv[] = {name, platformFlag, xcb, nullptr};
  auto application = std::make_unique<QApplication>(argc, argv);

  testsupport::ClipboardManagerDouble manager(
      testsupport::ClipboardManagerDouble::Answers::nothing);
  ASSERT_TRUE(manager.owned());
  auto desktop = std::make_unique<LinuxDesktop>(
      LinuxDesktop::Options{"", log.home / "config" / "Dictello.conf"});
  desktop->services().pasteboard.setString("the user's words, restored");
  testsupport::runEventsUntil([] { return false; }, 100);

  // The end of main: the desktop, then the application.
  const auto start = std::chrono::steady_clock::now();
  desktop.reset();
  application.reset();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(manager.saveRequests(), 1) << "Qt asked the stopped manager again";
  // The handover's bound, and the teardown; Qt's wait would add 5 s.
  EXPECT_LT(took, QuitSequence::handoverBound + 2.0);
  const std::string failed =
      "[Dictello] Clipboard handover: the clipboard manager did not answer within 3 s; the "
      "clipboard's contents go with Dictello";
  const auto lines = log.systemLog.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 1) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace dictello
