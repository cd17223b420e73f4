/*
 * Checks that ModifierState turns presses and releases of single modifier keys, given as Mac key
 * codes, into flags-changed events. Each event carries the key and the whole flag word after the
 * change. A flag word mixes a family bit such as Option or Shift with a device bit for the left or
 * right key. So the state has to track each key separately to know when a family bit may clear.
 * Each sequence starts from a fresh state and expects the events, in order, from the steps that
 * produce one.
 */
#include "platform/desktop/ModifierState.hpp"
#include "platform/desktop/MacKeyCode.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace platform::mac;
using platform::ModifierEvent;
using platform::ModifierState;
using platform::TapEventType;

struct Step {
  bool down;
  int key;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  // The events delivered, in order: key and flags after the change.
  std::vector<std::pair<int, std::uint64_t>> events;
};

TEST(ModifierStateTest, TurnsPressesAndReleasesIntoFlagsChangedEvents) {
  // Expected words are a family bit ORed with the device bit of one side.
  const std::uint64_t rightOption = kFlagOption | kDeviceRightOption;
  const std::uint64_t leftShift = kFlagShift | kDeviceLeftShift;
  const std::uint64_t leftOption = kFlagOption | kDeviceLeftOption;
  // Repeated presses or releases of the same key give nothing the second time. Caps Lock toggles
  // only on press. Keys outside the modifier set give no events at all.
  const SequenceCase cases[] = {
      {"Right Option down and up", {{true, 61}, {false, 61}}, {{61, rightOption}, {61, 0}}},
      {"held hotkey with Shift: the hotkey's release clears only its own bits",
       {{true, 61}, {true, 56}, {false, 61}, {false, 56}},
       {{61, rightOption}, {56, rightOption | leftShift}, {61, leftShift}, {56, 0}}},
      {"both Options: the family bit stays while one is down",
       {{true, 58}, {true, 61}, {false, 58}},
       {{58, leftOption}, {61, leftOption | rightOption}, {58, rightOption}}},
      {"auto-repeat and a second keyboard do not repeat the event",
       {{true, 61}, {true, 61}, {false, 61}, {false, 61}},
       {{61, rightOption}, {61, 0}}},
      {"a release of a key that is not down is dropped", {{false, 62}}, {}},
      {"Caps Lock toggles its lock at the press only",
       {{true, 57}, {false, 57}, {true, 57}, {false, 57}},
       {{57, kFlagAlphaShift}, {57, 0}}},
      {"keys that are not modifiers are not seen", {{true, 9}, {true, 63}, {false, 9}}, {}},
      {"Command and Control keys",
       {{true, 54}, {true, 55}, {true, 59}, {true, 62}},
       {{54, kFlagCommand | kDeviceRightCommand},
        {55, kFlagCommand | kDeviceRightCommand | kDeviceLeftCommand},
        {59, kFlagCommand | kDeviceRightCommand | kDeviceLeftCommand | kFlagControl |
                 kDeviceLeftControl},
        {62, kFlagCommand | kDeviceRightCommand | kDeviceLeftCommand | kFlagControl |
                 kDeviceLeftControl | kDeviceRightControl}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh per case, so no bits carry over between sequences.
    ModifierState state;
    std::vector<std::pair<int, std::uint64_t>> events;
    for (const auto& step : c.steps) {
      const auto event = step.down ? state.press(step.key) : state.release(step.key);
      // An empty result means the step changed nothing worth reporting.
      if (event) {
        EXPECT_EQ(event->type, TapEventType::flagsChanged);
        events.emplace_back(event->keyCode, event->flags);
      }
    }
    EXPECT_EQ(events, c.events);
  }
}

// Both Options are down, then Right is released. Right must report up, while the Option family bit
// stays because Left is still held.
TEST(ModifierStateTest, KnowsEachKeyWhileAnotherOfItsFamilyIsHeld) {
  ModifierState state;
  state.press(kRightOption);
  state.press(kLeftOption);
  state.release(kRightOption);
  EXPECT_FALSE(state.isDown(kRightOption));
  EXPECT_TRUE(state.isDown(kLeftOption));
  EXPECT_NE(state.flags() & kFlagOption, 0u);  // the family bit alone would say "held"
}

}  // namespace
