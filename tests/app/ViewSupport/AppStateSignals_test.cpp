/*
 * Tests AppStateSignals, which turns AppState field changes into Qt signals delivered through a
 * main queue. The fixture uses a ManualMainQueue on a virtual clock, so queued work runs only when
 * the test calls runUntilIdle. The tests show three things. A signal arrives a turn after the
 * change, with the latest value readable. Each field has its own signal. An adaptor that is gone
 * emits nothing, even for a change made while it existed.
 */
#include "app/ViewSupport/AppStateSignals.hpp"

#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dictello {
namespace {

struct AppStateSignalsTest : testing::Test {
  platform::VirtualClock clock;
  // Declared after the clock it is built from, so the clock exists first and goes last.
  platform::ManualMainQueue queue{clock};
  platform::InMemoryUserDefaults defaults;
  // Declared after the defaults it is built on, so they outlive it.
  AppState state{defaults};
};

TEST_F(AppStateSignalsTest, SignalsComeAfterTheChangeAtTheNextTurn) {
  AppStateSignals adaptor(state, queue);
  std::vector<DictationStatus> seen;
  QObject::connect(&adaptor, &AppStateSignals::dictationStatusChanged,
                   [&] { seen.push_back(state.dictationStatus()); });
  state.setDictationStatus(DictationStatus::listening);
  // Nothing yet: the adaptor defers to the queue instead of emitting inside the setter.
  EXPECT_TRUE(seen.empty());
  queue.runUntilIdle();
  EXPECT_EQ(seen, std::vector{DictationStatus::listening});
  // Two assignments in one turn: one signal, with the last value in place.
  state.setDictationStatus(DictationStatus::processing);
  state.setDictationStatus(DictationStatus::idle);
  queue.runUntilIdle();
  EXPECT_EQ(seen, (std::vector{DictationStatus::listening, DictationStatus::idle}));
  // An equal assignment still signals; the view decides whether anything changed.
  state.setDictationStatus(DictationStatus::idle);
  queue.runUntilIdle();
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(AppStateSignalsTest, EachFieldHasItsOwnSignal) {
  AppStateSignals adaptor(state, queue);
  std::vector<std::string> heard;
  QObject::connect(&adaptor, &AppStateSignals::dictationStatusChanged,
                   [&] { heard.push_back("status"); });
  QObject::connect(&adaptor, &AppStateSignals::wordsTodayChanged,
                   [&] { heard.push_back("words " + std::to_string(state.wordsToday())); });
  QObject::connect(&adaptor, &AppStateSignals::lastTranscriptionChanged,
                   [&] { heard.push_back("text " + state.lastTranscription()); });
  QObject::connect(&adaptor, &AppStateSignals::isInTryItModeChanged,
                   [&] { heard.push_back(state.isInTryItMode() ? "try-it on" : "try-it off"); });
  state.setWordsToday(12);
  state.setLastTranscription("hello world");
  state.setIsInTryItMode(true);
  queue.runUntilIdle();
  // No "status" entry: setting the other three fields raises only their own signals, in the order
  // the fields were set.
  EXPECT_EQ(heard, (std::vector<std::string>{"words 12", "text hello world", "try-it on"}));
}

TEST_F(AppStateSignalsTest, NothingAfterTheAdaptorIsGone) {
  int heard = 0;
  {
    AppStateSignals adaptor(state, queue);
    QObject::connect(&adaptor, &AppStateSignals::dictationStatusChanged, [&] { ++heard; });
    state.setDictationStatus(DictationStatus::listening);
  }
  // This drains anything the adaptor queued while it existed; the counter staying at zero shows it
  // never reaches the lambda.
  queue.runUntilIdle();
  state.setDictationStatus(DictationStatus::idle);
  queue.runUntilIdle();
  EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace dictello
