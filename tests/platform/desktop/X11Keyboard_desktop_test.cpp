#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/x11/X11AccessibilityAccess.hpp"
#include "platform/desktop/x11/X11KeyEventPoster.hpp"
#include "platform/desktop/x11/X11ModifierTap.hpp"

#include "platform/base/Environment.hpp"
#include "tests/support/DesktopLock.hpp"
#include "tests/support/NestedXServer.hpp"
#include "tests/support/ProcessUnderTest.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool...) must come after every C++ header that uses those names.
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace platform::mac;
using platform::ModifierEvent;
using platform::TapEventType;

// X keycodes of the server's evdev rules.
constexpr int kXRightAlt = 108;
constexpr int kXLeftShift = 50;
constexpr int kXLeftControl = 37;
constexpr int kXV = 55;

// The tap on the real display, with its main queue run by the test thread.
class X11KeyboardTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::environmentValue("DISPLAY")) {
      GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
    }
    lock_ = std::make_unique<testsupport::DesktopLock>();
    injector_ = XOpenDisplay(platform::environmentValue("DISPLAY")->c_str());
    ASSERT_NE(injector_, nullptr);
    ledger_ = std::make_shared<platform::X11InjectionLedger>();
    tap_ = std::make_unique<platform::X11ModifierTap>(queue_, ledger_);
    ASSERT_TRUE(tap_->create([this](const ModifierEvent& e) { events_.push_back(e); }));
  }
  void TearDown() override {
    if (tap_) tap_->invalidate();
    if (injector_) {
      for (int key : {kXRightAlt, kXLeftShift, kXLeftControl, kXV}) send(key, false);
      XCloseDisplay(injector_);
    }
  }

  // A key typed by "the user" (XTEST from another client, as xdotool does).
  void send(int keycode, bool press) {
    XTestFakeKeyEvent(injector_, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
    XSync(injector_, False);
  }
  // Runs the main queue until `count` events arrived (or 10 s of real time passed).
  bool waitForEvents(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events_.size() < count && std::chrono::steady_clock::now() < deadline) {
      queue_.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    queue_.runUntilIdle();
    return events_.size() >= count;
  }

  platform::VirtualClock clock_;
  platform::ManualMainQueue queue_{clock_};
  std::unique_ptr<testsupport::DesktopLock> lock_;
  Display* injector_ = nullptr;
  std::shared_ptr<platform::X11InjectionLedger> ledger_;
  std::unique_ptr<platform::X11ModifierTap> tap_;
  std::vector<ModifierEvent> events_;
};

TEST_F(X11KeyboardTest, RightAltIsKey61WithTheOptionBitAndItsOwnStateUnderAHeldShift) {
  const std::uint64_t rightOption = kFlagOption | kDeviceRightOption;
  const std::uint64_t leftShift = kFlagShift | kDeviceLeftShift;

  send(kXRightAlt, true);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_TRUE(tap_->isKeyDown(kRightOption));
  send(kXLeftShift, true);
  send(kXV, true);  // not a modifier: never seen
  send(kXV, false);
  send(kXRightAlt, false);
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_FALSE(tap_->isKeyDown(kRightOption));
  EXPECT_TRUE(tap_->isKeyDown(kLeftShift));
  send(kXLeftShift, false);
  ASSERT_TRUE(waitForEvents(4));

  const std::vector<ModifierEvent> expected{
      {TapEventType::flagsChanged, kRightOption, rightOption},
      {TapEventType::flagsChanged, kLeftShift, rightOption | leftShift},
      {TapEventType::flagsChanged, kRightOption, leftShift},
      {TapEventType::flagsChanged, kLeftShift, 0},
  };
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(tap_->currentFlags() & ~kFlagAlphaShift, 0u);
}

// Asked of the server, a key's state is the server's as soon as it has handled the key,
// before the tap's reader has read the event (here the main queue is not even run).
TEST_F(X11KeyboardTest, TheServersKeyStateIsAheadOfTheEventsRead) {
  for (bool press : {true, false}) {
    SCOPED_TRACE(press ? "pressed" : "released");
    send(kXRightAlt, press);
    EXPECT_EQ(tap_->queryKeyDown(kRightOption), press);
    EXPECT_FALSE(tap_->queryKeyDown(kLeftShift));
  }
}

TEST_F(X11KeyboardTest, OurOwnPasteIsNotTakenForTheUsersControlKey) {
  platform::X11KeyEventPoster poster(ledger_);
  ASSERT_TRUE(poster.postKeyStroke(kKeyV, kFlagCommand));
  send(kXLeftControl, true);  // the user's own Control, after our paste
  ASSERT_TRUE(waitForEvents(1));
  send(kXLeftControl, false);
  ASSERT_TRUE(waitForEvents(2));
  const std::vector<ModifierEvent> expected{
      {TapEventType::flagsChanged, kLeftControl, kFlagControl | kDeviceLeftControl},
      {TapEventType::flagsChanged, kLeftControl, 0},
  };
  EXPECT_EQ(events_, expected);
}

TEST_F(X11KeyboardTest, ModifiersHeldThroughOurPasteAreLiftedAndPressedAgainUnseen) {
  auto isDown = [&](int keycode) {
    char keys[32] = {};
    XQueryKeymap(injector_, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  };
  platform::X11KeyEventPoster poster(ledger_);
  send(kXLeftShift, true);
  send(kXRightAlt, true);  // the hotkey is such a modifier too
  ASSERT_TRUE(waitForEvents(2));
  ASSERT_TRUE(poster.postKeyStroke(kKeyV, kFlagCommand));
  EXPECT_TRUE(isDown(kXLeftShift));
  EXPECT_TRUE(isDown(kXRightAlt));
  EXPECT_FALSE(isDown(kXLeftControl));
  send(kXLeftShift, false);
  send(kXRightAlt, false);
  ASSERT_TRUE(waitForEvents(4));

  // The lifts and presses of the paste are not the user's: only the user's own changes.
  const std::uint64_t rightOption = kFlagOption | kDeviceRightOption;
  const std::uint64_t leftShift = kFlagShift | kDeviceLeftShift;
  const std::vector<ModifierEvent> expected{
      {TapEventType::flagsChanged, kLeftShift, leftShift},
      {TapEventType::flagsChanged, kRightOption, leftShift | rightOption},
      {TapEventType::flagsChanged, kLeftShift, rightOption},
      {TapEventType::flagsChanged, kRightOption, 0},
  };
  EXPECT_EQ(events_, expected);
  EXPECT_FALSE(isDown(kXLeftShift)) << "a key was left stuck";
  EXPECT_FALSE(isDown(kXRightAlt)) << "a key was left stuck";
}

TEST_F(X11KeyboardTest, ADisabledTapDeliversNothingButKeepsTheKeyState) {
  tap_->setEnabled(false);
  send(kXRightAlt, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tap_->isKeyDown(kRightOption) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(tap_->isKeyDown(kRightOption));
  tap_->setEnabled(true);
  send(kXRightAlt, false);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events_, (std::vector<ModifierEvent>{{TapEventType::flagsChanged, kRightOption, 0}}));
}

// A server that does not answer (here stopped) cannot hold up the query: it waits at most
// its bound and answers from the events the tap has read. The tap's server is a nested one
// of the test's own, so the session's display goes on.
TEST(X11ModifierTapTest, AServerThatDoesNotAnswerLeavesTheTapsOwnStateToTell) {
  if (!platform::environmentValue("DISPLAY"))
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  testsupport::NestedXServer nested(320, 240);
  testsupport::ScopedEnvironment environment({{"DISPLAY", nested.displayName()}});
  Display* injector = XOpenDisplay(nested.displayName().c_str());
  ASSERT_NE(injector, nullptr);
  platform::VirtualClock clock;
  platform::ManualMainQueue queue{clock};
  platform::X11ModifierTap tap(queue);
  ASSERT_TRUE(tap.create([](const ModifierEvent&) {}));
  XTestFakeKeyEvent(injector, kXRightAlt, True, CurrentTime);
  XSync(injector, False);
  ASSERT_TRUE(
      testsupport::ProcessUnderTest::waitUntil([&] { return tap.isKeyDown(kRightOption); }, 10));
  EXPECT_TRUE(tap.queryKeyDown(kRightOption));
  EXPECT_FALSE(tap.queryKeyDown(kLeftShift));

  ASSERT_EQ(kill(nested.pid(), SIGSTOP), 0);
  // Asked on a thread of the test's, so that the test can go on if it never returns.
  auto answers = std::async(std::launch::async, [&] {
    return std::make_pair(tap.queryKeyDown(kRightOption), tap.queryKeyDown(kLeftShift));
  });
  const bool answered = answers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  kill(nested.pid(), SIGCONT);
  ASSERT_TRUE(answered) << "the query waits for a server that does not answer";
  EXPECT_EQ(answers.get(), std::make_pair(true, false));

  XTestFakeKeyEvent(injector, kXRightAlt, False, CurrentTime);
  XSync(injector, False);
  EXPECT_FALSE(tap.queryKeyDown(kRightOption));
  tap.invalidate();
  XCloseDisplay(injector);
}

// XISelectEvents returns libXi's status, not an X error code: a request libXi will not send
// is named from that status. (The server's refusal comes as an X error; the application's
// desktop test of a failed watch has one.)
TEST(X11ModifierTapTest, ASelectionLibXiRefusesIsNamedFromItsStatus) {
  if (!platform::environmentValue("DISPLAY"))
    GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  testsupport::DesktopLock lock;
  struct Case {
    const char* name;
    std::function<int(Display*, unsigned long)> select;
    std::string failure;  // the start of it
  } cases[] = {
      {"no XInput on the display", [](Display*, unsigned long) { return NoSuchExtension; },
       "XISelectEvents failed: the X display has no XInput"},
      {"a mask too long to send",
       [](Display* display, unsigned long root) {
         static unsigned char bits[1 << 18] = {};
         XISetMask(bits, XI_RawKeyPress);
         XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
         return XISelectEvents(display, root, &mask, 1);
       },
       "XISelectEvents failed: libXi refused the request (status "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::VirtualClock clock;
    platform::ManualMainQueue queue{clock};
    platform::X11ModifierTap::SystemCalls calls;
    calls.selectRawKeyEvents = c.select;
    platform::X11ModifierTap tap(queue, nullptr, calls);
    EXPECT_FALSE(tap.create([](const ModifierEvent&) {}));
    EXPECT_EQ(tap.lastFailure().rfind(c.failure, 0), 0u) << tap.lastFailure();
    EXPECT_FALSE(tap.isKeyDown(kRightOption));
  }
}

TEST(X11AccessibilityAccessTest, TrustedOnAnX11DisplayAndUntrustedWithAReasonElsewhere) {
  const auto display = platform::environmentValue("DISPLAY");
  if (!display) GTEST_SKIP() << "DISPLAY is not set: run under scripts/test-session";
  EXPECT_TRUE(platform::X11AccessibilityAccess().isProcessTrusted());

  EXPECT_EQ(platform::X11AccessibilityAccess().untrustedReason(), std::nullopt);

  using Cause = platform::UntrustedReason::Cause;
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* reason;
    platform::UntrustedReason expected;
  };
  const Case cases[] = {
      {"Wayland session",
       {{"DISPLAY", *display}, {"XDG_SESSION_TYPE", "wayland"}},
       "Wayland",
       {Cause::waylandSession, {}}},
      {"Wayland display",
       {{"DISPLAY", *display}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "Wayland",
       {Cause::waylandSession, {}}},
      {"no display", {}, "DISPLAY is not set", {Cause::noDisplay, {}}},
      {"a display that is not there",
       {{"DISPLAY", ":4242"}},
       "cannot be opened",
       {Cause::displayUnavailable, ":4242"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment environment(c.environment);
    std::vector<std::string> lines;
    platform::X11AccessibilityAccess access(
        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(access.isProcessTrusted());
    EXPECT_FALSE(access.isProcessTrustedWithPrompt());
    EXPECT_EQ(access.untrustedReason(), c.expected);
    ASSERT_EQ(lines.size(), 1u);  // said once, however often asked
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];

    // Without trust the watch cannot be made, as on any desktop.
    platform::VirtualClock clock;
    platform::ManualMainQueue queue(clock);
    platform::X11ModifierTap tap(queue);
    EXPECT_FALSE(tap.create([](const ModifierEvent&) {}));
  }
}

}  // namespace
