/*
 * Tests the status presentation table and the AppState model. An observed field notifies on every
 * setter call, even with an unchanged value, and does so before the new value is stored.
 * Observation tracking fires once, for a field its first closure read. Values kept in the user
 * defaults notify no one. The time-saved figures derive from word counts.
 */
#include "app/Models/AppState.hpp"

#include "app/Models/AudioError.hpp"
#include "app/Models/TranscriptionError.hpp"
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"

#include <gtest/gtest.h>

namespace dictello {
namespace {

TEST(DictationStatus, LabelsOpacitiesAndOverlay) {
  struct Case {
    DictationStatus status;
    const char* label;
    double opacity;
    bool overlay;
  } cases[] = {
      {DictationStatus::idle, "READY", 0.3, false},
      {DictationStatus::listening, "LISTENING", 0.9, true},
      {DictationStatus::processing, "PROCESSING", 0.5, true},
      {DictationStatus::finishing, "FINISHING BEFORE QUIT", 0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label(c.status), c.label);
    EXPECT_EQ(statusOpacity(c.status), c.opacity);
    EXPECT_EQ(showOverlay(c.status), c.overlay);
  }
}

TEST(AppState, EveryAssignmentNotifiesAlsoWithAnUnchangedValue) {
  platform::InMemoryUserDefaults defaults;
  AppState state(defaults);
  int statusCalls = 0, wordsCalls = 0;
  auto a = state.observe(AppState::Field::dictationStatus, [&] { ++statusCalls; });
  auto b = state.observe(AppState::Field::wordsToday, [&] { ++wordsCalls; });

  state.setDictationStatus(DictationStatus::idle);
  state.setDictationStatus(DictationStatus::idle);
  state.setWordsToday(0);
  EXPECT_EQ(statusCalls, 2);
  // Both fields were set to their current values, so notification follows each call, not each
  // change.
  EXPECT_EQ(wordsCalls, 1);

  // Observers hear of the change before it takes effect.
  DictationStatus seen = DictationStatus::processing;
  auto c = state.observe(AppState::Field::dictationStatus, [&] { seen = state.dictationStatus(); });
  state.setDictationStatus(DictationStatus::listening);
  // The observer reads the old status, idle, because it runs before listening is stored.
  EXPECT_EQ(seen, DictationStatus::idle);

  a->cancel();
  state.setDictationStatus(DictationStatus::idle);
  // statusCalls reached 3 with the listening assignment while a was still active. After the
  // cancel, the idle assignment adds nothing.
  EXPECT_EQ(statusCalls, 3);
}

TEST(AppState, TrackingShowOverlayFiresOnceAtTheNextStatusAssignment) {
  platform::InMemoryUserDefaults defaults;
  AppState state(defaults);
  int fired = 0;
  // Only what the first closure reads is tracked, here the status via showOverlay. The second
  // closure runs once, so the later listening assignment no longer fires it.
  withObservationTracking([&] { (void)state.showOverlay(); }, [&] { ++fired; });

  state.setWordsToday(3);
  state.setIsInTryItMode(true);
  EXPECT_EQ(fired, 0);
  state.setDictationStatus(DictationStatus::idle);  // unchanged value, still a change
  EXPECT_EQ(fired, 1);
  state.setDictationStatus(DictationStatus::listening);
  EXPECT_EQ(fired, 1);
}

TEST(AppState, StoredPropertiesLiveInTheDefaultsAndNotifyNoOne) {
  platform::InMemoryUserDefaults defaults;
  AppState state(defaults);
  EXPECT_EQ(state.totalWords(), 0);
  EXPECT_FALSE(state.isOnboardingComplete());

  int fired = 0;
  withObservationTracking(
      [&] {
        (void)state.totalWords();
        (void)state.isOnboardingComplete();
      },
      [&] { ++fired; });
  state.setTotalWords(12);
  state.setIsOnboardingComplete(true);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(defaults.integer("totalWords"), 12);
  EXPECT_TRUE(defaults.boolean("isOnboardingComplete"));
  // A fresh AppState over the same defaults reads 12, so the value lives in the store, not the
  // object.
  EXPECT_EQ(AppState(defaults).totalWords(), 12);
}

TEST(AppState, TimeSavedText) {
  struct Case {
    std::int64_t words;
    const char* text;
  } cases[] = {
      {0, "0s"},   {1, "0s"},    {91, "58s"},  {93, "59s"},     {94, "1m"},
      {933, "9m"}, {934, "10m"}, {5600, "1h"}, {5700, "1h 1m"}, {112000, "20h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // 70 words give 45 s, about 0.643 s a word. 93 words make 59.8 s, shown as 59s, and 94 words
    // make 60.4 s, shown as 1m, so the parts are truncated. 5600 words give exactly 3600 s, shown
    // as 1h without minutes.
    EXPECT_EQ(AppState::formatTimeSaved(c.words), c.text);
  }
  EXPECT_DOUBLE_EQ(AppState::timeSavedSeconds(70), 45.0);
}

TEST(AppErrors, Descriptions) {
  EXPECT_EQ(TranscriptionError::modelNotLoaded().localizedDescription(), "Speech model not loaded");
  // The em dash is written as its UTF-8 bytes.
  EXPECT_EQ(AudioError::formatError().localizedDescription(),
            "Invalid audio input format \xE2\x80\x94 check microphone permission");
}

}  // namespace
}  // namespace dictello
