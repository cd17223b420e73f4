/*
 * Table tests for the warmup step's pure rules: which panel shows for given flags, what detail
 * line and progress fill a status word brings, how the engine's load step rewrites the detail and
 * status lines, how a fraction becomes a percentage and a bar width, and when a dictation is
 * appended to the practice box. No widget, window or clock is involved; each case calls one
 * function with plain values and compares its result.
 */
#include "app/Views/Onboarding/WarmupRules.hpp"

#include "app/Views/Kit/ProgressBar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dictello::Warmup {
namespace {

// Without the microphone flag the panel is always microphone; with it, ready wins over
// downloading, and downloading alone gives preparation.
TEST(WarmupRules, PanelFollowsTheFlagsInOrder) {
  struct Case {
    bool mic, downloading, ready;
    Panel panel;
  };
  const Case cases[] = {
      {false, false, false, Panel::microphone}, {false, true, false, Panel::microphone},
      {false, false, true, Panel::microphone},  {false, true, true, Panel::microphone},
      {true, false, false, Panel::modelChoice}, {true, true, false, Panel::preparation},
      {true, false, true, Panel::tryIt},        {true, true, true, Panel::tryIt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mic << c.downloading << c.ready);
    EXPECT_EQ(panelFor(c.mic, c.downloading, c.ready), c.panel);
  }
}

TEST(WarmupRules, StatusWordsSetTheDetailLine) {
  struct Case {
    const char* status;
    std::optional<std::string> detail;
    bool fills;
  };
  // Status words match exactly and by case ("ready" and a trailing space give no detail), except
  // DOWNLOADING, which matches as a prefix ("DOWNLOADINGX"). Only INITIALIZING ENGINE fills the
  // progress.
  const Case cases[] = {
      {"LOADING MODEL", "Loading from cache", false},
      {"DOWNLOADING PARAKEET V3", "One-time download", false},
      {"DOWNLOADINGX", "One-time download", false},
      {"INITIALIZING ENGINE", "Setting up speech recognition", true},
      {"OPTIMIZING FOR THIS COMPUTER", "Compiling for this computer (one-time)", false},
      {"READY", "Hold Right Alt to dictate", false},
      {"ready", std::nullopt, false},
      {"LOADING MODEL ", std::nullopt, false},
      {"FOO", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const StatusEffect effect = statusEffect(c.status);
    EXPECT_EQ(effect.detail, c.detail);
    EXPECT_EQ(effect.fillsProgress, c.fills);
  }
}

TEST(WarmupRules, TheEnginesStepSaysTheDetailLineInWords) {
  using Step = ModelLoadStep;
  struct Case {
    Step step;
    const char* status;
    const char* detail;
  };
  // For a DOWNLOADING status the step alone picks the words; a LOADING MODEL status keeps the
  // cache's words only while the step is loading.
  const Case cases[] = {
      {Step::downloading, "DOWNLOADING PARAKEET V2", "One-time download"},
      {Step::preparing, "DOWNLOADING PARAKEET V2", "Preparing the model..."},
      {Step::loading, "DOWNLOADING PARAKEET V2", "Loading..."},
      // A folder on disk: loading keeps the cache's words; a set that must be fetched or
      // prepared after all says so.
      {Step::loading, "LOADING MODEL", "Loading from cache"},
      {Step::downloading, "LOADING MODEL", "One-time download"},
      {Step::preparing, "LOADING MODEL", "Preparing the model..."},
      {Step::loading, "PREPARING", "Loading..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.step) << " " << c.status);
    EXPECT_EQ(stepDetail(c.step, c.status), c.detail);
  }
}

TEST(WarmupRules, ADownloadsStatusLineNamesTheStepItHasReached) {
  using Step = ModelLoadStep;
  struct Case {
    const char* status;
    Step step;
    const char* line;
  };
  // A DOWNLOADING status has its first word replaced by the step's word and keeps the rest; every
  // other status here comes back unchanged whatever the step.
  const Case cases[] = {
      {"DOWNLOADING PARAKEET V3", Step::downloading, "DOWNLOADING PARAKEET V3"},
      {"DOWNLOADING PARAKEET V3", Step::preparing, "PREPARING PARAKEET V3"},
      {"DOWNLOADING PARAKEET V3", Step::loading, "LOADING PARAKEET V3"},
      {"LOADING MODEL", Step::loading, "LOADING MODEL"},
      {"LOADING MODEL", Step::preparing, "LOADING MODEL"},
      {"PREPARING", Step::loading, "PREPARING"},
      {"INITIALIZING ENGINE", Step::loading, "INITIALIZING ENGINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << int(c.step));
    EXPECT_EQ(statusLine(c.status, c.step), c.line);
  }
}

TEST(WarmupRules, FractionsBecomeABarAndAWholePercentageWithinBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double fraction;
    const char* percent;
    double fill;  // of a bar 200 wide
  };
  // Fractions are clamped to 0 through 1 and NaN counts as 0; the percentage rounds down (0.999
  // gives 99%), while the fill is exact (0.999 × 200 = 199.8, 0.004 × 200 = 0.8).
  const Case cases[] = {
      {0, "0%", 0},    {0.5, "50%", 100},  {0.999, "99%", 199.8}, {1, "100%", 200},
      {nan, "0%", 0},  {1.3, "100%", 200}, {-0.2, "0%", 0},       {inf, "100%", 200},
      {-inf, "0%", 0}, {0.004, "0%", 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(percentText(c.fraction), c.percent);
    EXPECT_DOUBLE_EQ(Kit::ProgressBar::fillWidth(200, c.fraction), c.fill);
  }
}

TEST(WarmupRules, DictationsAreCopiedIntoThePracticeBoxOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    std::string box, lastSeen, next;
    bool ready;
    std::optional<std::string> result;
  };
  // A result comes only when ready, with next non-empty and different from lastSeen; it is next
  // appended to the box, after one space when the box is non-empty. nullopt means the box is left
  // as it is.
  const Case cases[] = {
      {"first dictation fills the empty box", "", "", "hello world", true, "hello world"},
      {"a second one is added after one space", "hello world", "hello world", "again", true,
       "hello world again"},
      {"the same text again adds nothing", "hello world again", "again", "again", true,
       std::nullopt},
      {"an empty value adds nothing", "typed", "again", "", true, std::nullopt},
      {"text typed by the user stays", "my words", "x", "spoken", true, "my words spoken"},
      {"neither side is trimmed", "ends with space ", "x", " y", true, "ends with space   y"},
      {"no preparation ended yet", "", "", "early", false, std::nullopt},
      {"what was there on appearance is not copied", "", "left over", "left over", true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textAfterDictation(c.box, c.lastSeen, c.next, c.ready), c.result);
  }
}

}  // namespace
}  // namespace dictello::Warmup
