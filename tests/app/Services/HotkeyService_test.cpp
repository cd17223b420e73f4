/*
 * Drives HotkeyService with a fake modifier tap, fake accessibility access, in-memory defaults and
 * a hand-advanced main queue, recording each published held state with the uptime it arrived at.
 * The key code is read from "hotkeyKeyCode", where 0 or nothing stored means Right Option. After
 * an event the service looks at, later events are looked at only when a 0.15 s window closes, so a
 * change inside the window surfaces at the window's end or not at all. Other tests cover starting
 * once, logging each change, staying silent without trust, and re-enabling a tap the system
 * disabled.
 */
#include "app/Services/HotkeyService.hpp"

#include "app/Extensions/Logger.hpp"
#include "platform/desktop/MacKeyCode.hpp"
#include "platform/desktop/fake/FakeAccessibilityAccess.hpp"
#include "platform/desktop/fake/FakeModifierTap.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace dictello {
namespace {

using platform::ModifierEvent;
namespace mac = platform::mac;

// One published value: the uptime at which the subscriber saw it, and whether the key was held;
// equality lets expectations compare whole sequences.
struct Published {
  double at;
  bool held;
  friend bool operator==(const Published&, const Published&) = default;
};

// Lets gtest print recorded sequences readably when a size assertion fails.
std::ostream& operator<<(std::ostream& out, const Published& p) {
  return out << "{" << p.at << ", " << (p.held ? "held" : "released") << "}";
}

class HotkeyFixture : public testing::LogSandbox {
 public:
  HotkeyFixture() {
    // The token is kept in a field so the subscription lasts as long as the fixture; the callback
    // stamps each value with the current uptime.
    subscription = service.isHotkeyHeld().sink([this](const bool& held) {
      published.push_back({clock.uptime(), held});
    });
    published.clear();  // the current value a new subscriber gets at once
  }

  // Moves time to `at` (running what falls due on the way), then does `action`.
  template <class F>
  void at(double time, F action) {
    mainQueue.advanceTo(time);
    action();
  }

  platform::ManualMainQueue mainQueue{clock};
  platform::InMemoryUserDefaults defaults;
  platform::FakeModifierTap tap;
  platform::FakeAccessibilityAccess accessibility;
  HotkeyService service{tap, accessibility, clock, defaults, mainQueue};
  platform::CancelToken subscription;
  std::vector<Published> published;
};

struct Step {
  double at;
  // press and release go through the fake's helpers, while raw emits a flagsChanged event carrying
  // exactly the given flags.
  enum Kind { press, release, raw } kind;
  int key;
  std::uint64_t flags = 0;  // raw events only
};

TEST(HotkeyService, HeldStateThroughTheDebounce) {
  // A trace of the second case: the press at 1.0 is looked at and publishes true. The release at
  // 1.1 falls 0.1 s later, inside the 0.15 s window, so it is looked at when the window closes at
  // 1.15 and publishes false then. In the last case, flags 0 at 2.0625 likewise land at 2.15.
  struct Case {
    const char* name;
    std::int64_t configured;  // 0: nothing stored
    std::vector<Step> steps;
    std::vector<Published> expected;
  } cases[] = {
      {"down then up half a second later",
       0,
       {{1.0, Step::press, mac::kRightOption}, {1.5, Step::release, mac::kRightOption}},
       {{1.0, true}, {1.5, false}}},
      {"a release 0.1 s after the press is seen when the window closes",
       0,
       {{1.0, Step::press, mac::kRightOption}, {1.1, Step::release, mac::kRightOption}},
       {{1.0, true}, {1.15, false}}},
      {"an event 0.15 s after the last one looked at is looked at",
       0,
       {{0.25, Step::press, mac::kRightOption}, {0.4, Step::release, mac::kRightOption}},
       {{0.25, true}, {0.4, false}}},
      {"another modifier moves the window; the press is looked at when it closes",
       0,
       {{1.0, Step::press, mac::kLeftOption},
        {1.0625, Step::press, mac::kRightOption},
        {2.0, Step::release, mac::kRightOption}},
       {{1.15, true}, {2.0, false}}},
      {"a tap inside the window while released publishes nothing",
       0,
       {{1.0, Step::press, mac::kLeftShift},
        {1.0625, Step::press, mac::kRightOption},
        {1.125, Step::release, mac::kRightOption}},
       {}},
      {"releasing the key while Shift is held ends the hold",
       0,
       {{1.0, Step::press, mac::kRightOption},
        {1.5, Step::press, mac::kLeftShift},
        {2.0, Step::release, mac::kRightOption},
        {2.5, Step::release, mac::kLeftShift}},
       {{1.0, true}, {2.0, false}}},
      {"a second event that reads as pressed publishes nothing",
       0,
       {{1.0, Step::press, mac::kRightOption},
        {1.5, Step::raw, mac::kRightOption, mac::kFlagOption | mac::kFlagShift}},
       {{1.0, true}}},
      {"a stored 0 means Right Option; other keys are ignored",
       0,
       {{1.0, Step::press, mac::kRightControl}, {1.5, Step::release, mac::kRightControl}},
       {}},
      {"another configured modifier key",
       mac::kRightControl,
       {{1.0, Step::press, mac::kRightControl},
        {1.25, Step::press, mac::kRightOption},
        {1.5, Step::release, mac::kRightControl}},
       {{1.0, true}, {1.5, false}}},
      {"a key code outside the modifiers counts as pressed with the Option bit",
       mac::kCapsLock,
       {{1.0, Step::raw, mac::kCapsLock, mac::kFlagOption},
        {1.5, Step::raw, mac::kCapsLock, mac::kFlagAlphaShift},
        {2.0, Step::raw, mac::kCapsLock, mac::kFlagOption},
        {2.0625, Step::raw, mac::kCapsLock, 0}},
       {{1.0, true}, {1.5, false}, {2.0, true}, {2.15, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HotkeyFixture f;
    // Zero stands for nothing stored, so the default key applies.
    if (c.configured != 0) f.defaults.setInteger("hotkeyKeyCode", c.configured);
    f.service.start();
    for (const auto& step : c.steps) {
      f.at(step.at, [&] {
        switch (step.kind) {
          case Step::press:
            f.tap.press(step.key);
            break;
          case Step::release:
            f.tap.release(step.key);
            break;
          case Step::raw:
            f.tap.emit(ModifierEvent{platform::TapEventType::flagsChanged, step.key, step.flags});
            break;
        }
      });
    }
    // One more second closes any window still open, so a pending change is published before the
    // values are counted.
    f.mainQueue.advance(1.0);
    ASSERT_EQ(f.published.size(), c.expected.size()) << ::testing::PrintToString(f.published);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Double comparison allows for rounding in computed times such as 1.15 and 2.15.
      EXPECT_DOUBLE_EQ(f.published[i].at, c.expected[i].at);
      EXPECT_EQ(f.published[i].held, c.expected[i].held);
    }
  }
}

TEST(HotkeyService, LogsEachChangeAndStartsOnce) {
  HotkeyFixture f;
  f.defaults.setInteger("hotkeyKeyCode", mac::kRightControl);
  f.service.start();
  f.service.start();
  // A second start does not create a second tap.
  EXPECT_EQ(f.tap.createCalls(), 1u);
  f.at(1.0, [&] { f.tap.press(mac::kRightControl); });
  f.at(1.5, [&] { f.tap.release(mac::kRightControl); });
  // One listening line at start, then one line for each held and each released change.
  EXPECT_EQ(f.systemLog.lines(),
            (std::vector<std::string>{
                "[Dictello] Hotkey listening (CGEvent tap) \u2014 hold Right \u2325 to dictate",
                "[Dictello] Right \u2325 HELD", "[Dictello] Right \u2325 RELEASED"}));
}

TEST(HotkeyService, WithoutTrustItLogsWhyOnceAndStaysSilent) {
  using Cause = platform::UntrustedReason::Cause;
  struct Case {
    const char* name;
    // The reason the start gives: the desktop's, or, for keyWatchFailed, the watch's own.
    platform::UntrustedReason reason;
    const char* line;
    std::string tapFailure;  // what the watch says failed
  };
  // keyWatchFailed reasons come in two forms: one carries the watch's own failure text, and the
  // other carries a fixed text for a watch that names no failure.
  const platform::UntrustedReason failedWith{Cause::keyWatchFailed, {}, "pipe2 failed: Bad file"};
  const platform::UntrustedReason failedSilently{
      Cause::keyWatchFailed, {}, "the key watch could not be made"};
  const Case cases[] = {
      {"no cause known, the watch names its failure", failedWith,
       "[HotkeyService] CGEvent tap failed \u2014 the hotkey cannot be watched: pipe2 failed: "
       "Bad file",
       "pipe2 failed: Bad file"},
      {"no cause known at all", failedSilently,
       "[HotkeyService] CGEvent tap failed \u2014 the hotkey cannot be watched: the key watch "
       "could not be made"},
      {"a Wayland session", platform::UntrustedReason{Cause::waylandSession, {}},
       "[HotkeyService] CGEvent tap failed \u2014 this is a Wayland session; watching the "
       "hotkey and pasting need an X11 session"},
      {"no display", platform::UntrustedReason{Cause::noDisplay, {}},
       "[HotkeyService] CGEvent tap failed \u2014 DISPLAY is not set; watching the hotkey and "
       "pasting need an X11 display"},
      {"an X server without XInput 2.1", platform::UntrustedReason{Cause::noXInput21, ":3"},
       "[HotkeyService] CGEvent tap failed \u2014 the X display \":3\" does not offer XInput "
       "2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotkeyFixture f;
    f.tap.setPermitted(false);
    f.tap.setFailure(c.tapFailure);
    // Only keyWatchFailed comes from the tap's failure; the other causes are what the
    // accessibility fake reports as the desktop's reason.
    if (c.reason.cause != Cause::keyWatchFailed) {
      f.accessibility.setUntrusted(c.reason);
    } else {
      f.accessibility.setTrusted(false);
    }
    f.service.start();
    EXPECT_FALSE(f.service.isListening());
    EXPECT_EQ(f.service.unavailableReason(), c.reason);
    // Permitting the tap afterwards does not revive a service that failed to start: the press
    // publishes nothing, and the one reason line is all that is logged.
    f.tap.setPermitted(true);
    f.at(1.0, [&] { f.tap.press(mac::kRightOption); });
    EXPECT_TRUE(f.published.empty());
    EXPECT_EQ(f.systemLog.lines(), (std::vector<std::string>{c.line}));
  }
}

TEST(HotkeyService, NewSubscribersGetTheCurrentStateAndDisabledTapsComeBack) {
  HotkeyFixture f;
  f.service.start();
  std::vector<bool> early, late;
  auto a = f.service.isHotkeyHeld().sink([&](const bool& v) { early.push_back(v); });
  f.at(1.0, [&] { f.tap.press(mac::kRightOption); });
  auto b = f.service.isHotkeyHeld().sink([&](const bool& v) { late.push_back(v); });
  // Each subscriber first receives the current value, so early sees false and then the press,
  // while late joins during the hold and sees only true.
  EXPECT_EQ(early, (std::vector<bool>{false, true}));
  EXPECT_EQ(late, (std::vector<bool>{true}));

  auto enables = f.tap.enableCalls();
  // A tap disabled by timeout is enabled again at once, with exactly one more enable call, and
  // held-state tracking carries on afterwards.
  f.tap.emitDisabled(platform::TapEventType::tapDisabledByTimeout);
  EXPECT_TRUE(f.tap.isEnabled());
  EXPECT_EQ(f.tap.enableCalls(), enables + 1);
  f.at(2.0, [&] { f.tap.release(mac::kRightOption); });
  EXPECT_EQ(early.back(), false);
}

}  // namespace
}  // namespace dictello
