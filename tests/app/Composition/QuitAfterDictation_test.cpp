// Quitting just after a dictation, on the fake desktop with the virtual clock: the quit
// waits until the dictation's text is in and the clipboard is back, saying so, for at
// most QuitSequence::dictationBound seconds; the Quit command and a relaunch both wait.
// First: the fake modifier tap's emit() must come before Qt's macro of that name.
#include "platform/desktop/fake/FakeDesktop.hpp"

#include "app/Composition/AppDelegate.hpp"
#include "app/Composition/DictelloApp.hpp"
#include "tests/app/LogSandbox.hpp"
#include "tests/app/PipelineRig.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace dictello {
namespace {

namespace mac = platform::mac;
using testing::Pipeline;

bool logged(const Pipeline& p, const std::string& line) {
  auto lines = p.linesFrom(0);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::string kWaitLine = "[Dictello] Quit: finishing the dictation first";
const std::string kDroppedLine =
    "[Dictello] Quit: the dictation did not finish within 3 s; its text is dropped";

// The key comes up at 2.0; the recognition ends when the pool runs (at 2.0 unless the
// case holds it back); the text goes on the clipboard at 2.05, is pasted at 2.15 and the
// clipboard is back at 2.65.
TEST(QuitAfterDictation, WaitsForTheRecognitionThePasteAndTheRestore) {
  struct Case {
    const char* name;
    double quitAt;
    bool recognitionRuns;  // the recognition is still on the pool when Quit comes
    double quitRunsAt;
    bool waited;
  } cases[] = {
      {"during the recognition", 2.0, true, 2.65, true},
      {"between the result and the insertion", 2.02, false, 2.65, true},
      {"between the insertion and the paste", 2.1, false, 2.65, true},
      {"between the paste and the restore", 2.3, false, 2.65, true},
      {"once the clipboard is back", 2.7, false, 2.7, false},
      {"with the key still held", 3.5, false, 3.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.desktop.audioInput.setFormat({16000, 1});
    p.launch(true);
    std::vector<std::string> pasted;
    p.desktop.keyEventPoster.setOnStroke(
        [&](const auto&) { pasted.push_back(p.desktop.pasteboard.plainText().value_or("")); });
    p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    p.at(1.25, [&] { p.feed(8000); });
    p.desktop.mainQueue.advanceTo(2.0);
    p.desktop.modifierTap.release(mac::kRightOption);
    p.desktop.mainQueue.runUntilIdle();
    if (!c.recognitionRuns) p.desktop.settle();
    if (c.quitAt >= 3.5) p.at(3.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    p.desktop.mainQueue.advanceTo(c.quitAt);

    std::optional<double> quitRan;
    std::optional<std::string> clipboardAtQuit;
    p.delegate->quitAfterDictation([&] {
      quitRan = p.desktop.clock.uptime();
      clipboardAtQuit = p.desktop.pasteboard.plainText();
    });
    p.desktop.mainQueue.runUntilIdle();
    EXPECT_EQ(p.state().dictationStatus() == DictationStatus::finishing, c.waited);
    // A second Quit meanwhile changes nothing, nor does the hotkey.
    p.delegate->quitAfterDictation([] { ADD_FAILURE() << "a second quit ran"; });
    if (c.waited) p.desktop.modifierTap.press(mac::kRightOption);
    p.desktop.settle();
    p.desktop.mainQueue.advanceTo(5.0);

    ASSERT_TRUE(quitRan);
    EXPECT_DOUBLE_EQ(*quitRan, c.quitRunsAt);
    EXPECT_EQ(pasted, std::vector<std::string>{"hello world"});
    EXPECT_EQ(clipboardAtQuit, "the user's own");
    EXPECT_EQ(logged(p, kWaitLine), c.waited);
    EXPECT_FALSE(logged(p, kDroppedLine));
    auto lines = p.linesFrom(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Dictello] >>> START"),
              c.quitAt >= 3.5 ? 2 : 1);
  }
}

// A Quit that comes while the key of a later dictation is down ends that one at once: its
// capture stops and the log says it is dropped, whether or not the one before it is still
// being pasted. Its key coming up later starts no recognition.
TEST(QuitAfterDictation, ADictationStillHeldIsStoppedAndSaidToBeDropped) {
  const std::string heldDropped = "[Dictello] Quit: the dictation still held is dropped";
  struct Case {
    const char* name;
    double secondDown;  // the first dictation's key came up at 2.0
    double quitAt;
    double quitRunsAt;
  } cases[] = {
      {"while the one before is pasted", 2.2, 2.5, 2.65},
      {"with nothing before it to finish", 3.0, 3.5, 3.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.desktop.audioInput.setFormat({16000, 1});
    p.launch(true);
    p.dictate(1.0, 2.0, 8000);
    p.at(c.secondDown, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    p.at(c.secondDown + 0.25, [&] { p.feed(4800); });
    ASSERT_EQ(p.state().dictationStatus(), DictationStatus::listening);
    p.desktop.mainQueue.advanceTo(c.quitAt);

    const std::size_t before = p.lineCount();
    std::optional<double> quitRan;
    p.delegate->quitAfterDictation([&] { quitRan = p.desktop.clock.uptime(); });
    EXPECT_NE(p.state().dictationStatus(), DictationStatus::listening);
    const auto atQuit = p.linesFrom(before);
    EXPECT_NE(std::find(atQuit.begin(), atQuit.end(),
                        "[AudioService] Capture OFF \u2014 19200 bytes (0.3s)"),
              atQuit.end())
        << ::testing::PrintToString(atQuit);
    EXPECT_NE(std::find(atQuit.begin(), atQuit.end(), heldDropped), atQuit.end());

    p.at(c.quitAt + 0.05, [&] { p.feed(4000); });
    p.at(c.quitAt + 0.3, [&] { p.desktop.modifierTap.release(mac::kRightOption); });
    p.desktop.mainQueue.advanceTo(5.0);
    ASSERT_TRUE(quitRan);
    EXPECT_DOUBLE_EQ(*quitRan, c.quitRunsAt);
    EXPECT_EQ(p.desktop.keyEventPoster.strokes().size(), 1u);
    EXPECT_EQ(p.desktop.pasteboard.plainText(), "the user's own");
    auto lines = p.linesFrom(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Dictello] >>> STOP"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.rfind("[AudioService] Capture OFF", 0) == 0;
                            }),
              2);
  }
}

// The Quit comes in the instant the key comes up: its key-up is still on its way to the
// main queue (or passed over by the debounce, due a moment later). The watch knows that the
// key is up, so the dictation is recognised and pasted as that key-up would have it, and
// the quit waits for it; only a key still down drops its dictation.
TEST(QuitAfterDictation, AQuitBeforeTheKeyUpReachesTheMainQueueFinishesTheDictation) {
  struct Case {
    const char* name;
    bool passedOver;  // another modifier went down just before the key came up
    bool stillDown;   // the key has not come up at all
    std::size_t strokes;
    double quitRunsAt;
  } cases[] = {
      {"the key-up on its way", false, false, 1, 2.65},
      {"the key-up passed over", true, false, 1, 2.65},
      {"the key still down", false, true, 0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.desktop.audioInput.setFormat({16000, 1});
    p.launch(true);
    p.at(1.0, [&] { p.desktop.modifierTap.press(mac::kRightOption); });
    p.at(1.25, [&] { p.feed(8000); });
    if (c.passedOver) {
      p.at(1.95, [&] { p.desktop.modifierTap.press(mac::kLeftShift); });
      p.at(1.97, [&] { p.desktop.modifierTap.release(mac::kLeftShift); });
    }
    p.desktop.mainQueue.advanceTo(2.0);
    if (!c.stillDown) p.desktop.modifierTap.release(mac::kRightOption);
    ASSERT_EQ(p.state().dictationStatus(), DictationStatus::listening);

    std::optional<double> quitRan;
    std::optional<std::string> clipboardAtQuit;
    p.delegate->quitAfterDictation([&] {
      quitRan = p.desktop.clock.uptime();
      clipboardAtQuit = p.desktop.pasteboard.plainText();
    });
    p.desktop.settle();
    p.desktop.mainQueue.advanceTo(5.0);

    ASSERT_TRUE(quitRan);
    EXPECT_DOUBLE_EQ(*quitRan, c.quitRunsAt);
    EXPECT_EQ(p.desktop.keyEventPoster.strokes().size(), c.strokes);
    EXPECT_EQ(clipboardAtQuit, "the user's own");
    EXPECT_EQ(logged(p, "[Dictello] Quit: the dictation still held is dropped"), c.stillDown);
    auto lines = p.linesFrom(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Dictello] >>> STOP"), c.stillDown ? 0 : 1);
  }
}

// The application as main makes it, with a scripted recognition held on the pool from 2.0,
// when the key of a dictation that started at 1.0 comes up; the user's clipboard holds
// "the user's own".
struct AppAfterADictation {
  AppAfterADictation()
      : service(makeService(desktop)),
        live(std::in_place, desktop.services(), service),
        app(*live) {
    app.start();
    desktop.settle();
    desktop.mainQueue.advanceTo(1.0);
    desktop.modifierTap.press(mac::kRightOption);
    desktop.settle();
    desktop.mainQueue.advanceTo(1.25);
    desktop.audioInput.deliver({std::vector<float>(8000, 0.25f)});
    desktop.mainQueue.advanceTo(2.0);
    desktop.modifierTap.release(mac::kRightOption);
    desktop.mainQueue.runUntilIdle();
  }
  static std::shared_ptr<testsupport::ScriptedTranscriptionService> makeService(
      platform::FakeDesktop& desktop) {
    desktop.userDefaults.setBool(AppState::isOnboardingCompleteKey, true);
    desktop.pasteboard.copyText("the user's own");
    desktop.audioInput.setFormat({16000, 1});
    return std::make_shared<testsupport::ScriptedTranscriptionService>(desktop.userDefaults);
  }
  bool logged(const std::string& line) const {
    const auto lines = desktop.systemLog.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Advances the clock until the application is asked to end, then ends it as main does
  // once its event loop has: the application is destroyed. When it was asked to end.
  double runUntilTerminatedThenEnd() {
    for (int step = 1; desktop.application.terminateCount() == 0 && step < 4000; ++step) {
      desktop.mainQueue.advanceTo(2.0 + 0.01 * step);
    }
    const double terminatedAt = desktop.clock.uptime();
    live.reset();
    return terminatedAt;
  }

  testing::LogSandbox log;
  platform::FakeDesktop desktop;
  std::shared_ptr<testsupport::ScriptedTranscriptionService> service;
  std::optional<DictelloApp> live;
  DictelloApp& app;  // *live, until runUntilTerminatedThenEnd
};

// Past the bound the quit goes on as it would without waiting, and the log says that the
// text is dropped.
TEST(QuitAfterDictation, ARecognitionThatOutlastsTheBoundIsDroppedAndSaidToBe) {
  testsupport::widgetApplication();
  {
    AppAfterADictation running;
    auto& desktop = running.desktop;
    ASSERT_EQ(desktop.taskPool.pendingCount(), 1u);  // held on the pool from here on
    running.app.quit();
    desktop.mainQueue.advanceTo(4.99);
    EXPECT_EQ(desktop.application.terminateCount(), 0u);
    EXPECT_FALSE(running.logged(kDroppedLine));
    desktop.mainQueue.advanceTo(5.0);
    EXPECT_EQ(desktop.application.terminateCount(), 1u);
    EXPECT_TRUE(running.logged(kDroppedLine));
    EXPECT_EQ(desktop.pasteboard.plainText(), "the user's own");
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The Quit command and the relaunch of "Restart to apply" both go through the wait, and
// end the application only after it.
TEST(QuitAfterDictation, TheQuitCommandAndARelaunchEndTheApplicationOnlyOnceTheTextIsIn) {
  testsupport::widgetApplication();
  struct Case {
    const char* name;
    bool relaunch;
  } cases[] = {{"Quit", false}, {"Restart to apply", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AppAfterADictation running;
      auto& desktop = running.desktop;
      auto& app = running.app;
      ASSERT_EQ(app.appState().dictationStatus(), DictationStatus::processing)
          << ::testing::PrintToString(desktop.systemLog.lines());

      // The lock is marked as the quit starts, before the wait.
      std::vector<double> quitStarted;
      app.setOnQuitStarted([&] {
        EXPECT_EQ(desktop.application.terminateCount(), 0u);
        quitStarted.push_back(desktop.clock.uptime());
      });
      // "Restart to apply" quits half a second after the new instance has started.
      if (c.relaunch) {
        ASSERT_TRUE(app.relauncher().relaunch(0));
        EXPECT_EQ(desktop.application.newInstanceCount(), 1u);
        desktop.mainQueue.advanceTo(2.5);
      } else {
        app.quit();
      }
      desktop.mainQueue.runUntilIdle();
      EXPECT_EQ(desktop.application.terminateCount(), 0u);
      EXPECT_EQ(app.appState().dictationStatus(), DictationStatus::finishing);
      app.quit();
      EXPECT_EQ(quitStarted, std::vector<double>{c.relaunch ? 2.5 : 2.0});
      desktop.settle();
      const double pastedAt = c.relaunch ? 2.65 : 2.15;
      desktop.mainQueue.advanceTo(pastedAt + 0.499);
      EXPECT_EQ(desktop.application.terminateCount(), 0u);
      desktop.mainQueue.advanceTo(pastedAt + 0.5);
      EXPECT_EQ(desktop.application.terminateCount(), 1u);
      EXPECT_EQ(desktop.keyEventPoster.strokes().size(), 1u);
      EXPECT_EQ(desktop.pasteboard.plainText(), "the user's own");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// At the bound, a paste already posted keeps its restore delay before the application
// ends: the target asks for the clipboard only once the keystroke has reached it. A paste
// not posted yet is dropped, and the clipboard given back at once. Quit comes at 2.0, the
// bound at 5.0.
TEST(QuitAfterDictation, AtTheBoundAPostedPasteKeepsItsRestoreDelay) {
  testsupport::widgetApplication();
  struct Case {
    const char* name;
    double resultAt;  // the recognition ends; the paste follows 0.15 s later
    double terminatedAt;
    std::size_t strokes;
    const char* logLine;  // what the log says at the bound
  } cases[] = {
      {"posted at 4.95, restored at 5.45", 4.8, 5.45, 1,
       "[Dictello] Quit: the dictation did not finish within 3 s; its text was pasted, its "
       "clipboard is given back next"},
      {"due at 5.05, dropped", 4.9, 5.0, 0, kDroppedLine.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AppAfterADictation running;
      auto& desktop = running.desktop;
      auto& app = running.app;
      app.quit();
      desktop.mainQueue.advanceTo(c.resultAt);
      desktop.settle();  // the recognition ends
      desktop.mainQueue.advanceTo(5.0);
      EXPECT_EQ(desktop.keyEventPoster.strokes().size(), c.strokes);
      if (c.strokes > 0) {
        EXPECT_EQ(desktop.pasteboard.plainText(), "hello world") << "given back before its time";
        desktop.mainQueue.advanceTo(c.terminatedAt - 0.001);
        EXPECT_EQ(desktop.application.terminateCount(), 0u);
        EXPECT_EQ(desktop.pasteboard.plainText(), "hello world");
      }
      desktop.mainQueue.advanceTo(c.terminatedAt);
      EXPECT_EQ(desktop.application.terminateCount(), 1u);
      EXPECT_EQ(desktop.pasteboard.plainText(), "the user's own");
      desktop.mainQueue.advanceTo(6.0);
      EXPECT_EQ(desktop.keyEventPoster.strokes().size(), c.strokes);
      EXPECT_EQ(desktop.application.terminateCount(), 1u);
      EXPECT_TRUE(running.logged(c.logLine)) << ::testing::PrintToString(desktop.systemLog.lines());
      EXPECT_EQ(running.logged(kDroppedLine), c.strokes == 0);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A target that fetches the text late, as a busy application does: the quit waits for that
// fetch within the fetch wait's own bound, the log saying that the paste was posted (not that
// the text was pasted), and gives the clipboard back after it. Where the fetch never comes,
// the text stays on the clipboard once the application has ended, as it would without a
// quit. Quit comes at 2.0, the paste is posted at 2.15, the dictation's bound passes at 5.0.
TEST(QuitAfterDictation, TheQuitWaitsForALateFetchAndLeavesAnUnfetchedTextOnTheClipboard) {
  testsupport::widgetApplication();
  constexpr platform::FocusWindow kTarget = 42;
  const std::string posted =
      "[Dictello] Quit: the dictation did not finish within 3 s; its paste was posted, and its "
      "clipboard is given back once the application pasted into has fetched the text";
  const std::string notFetched =
      "[TextInjection] Paste not fetched: the application pasted into did not fetch the text "
      "within 5 s; the text stays on the clipboard, and what it held before is not put back";
  struct Case {
    const char* name;
    std::optional<double> fetchAfter;  // the paste
    double terminatedAt;
    std::vector<std::string> received;  // what the target's fetch got
    std::string board;                  // once the application has ended
  } cases[] = {
      {"fetched 4.5 s after the paste", 4.5, 6.65, {"hello world"}, "the user's own"},
      {"never fetched", std::nullopt, 7.15, {}, "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AppAfterADictation running;
      auto& desktop = running.desktop;
      desktop.pasteboard.reportFetches();
      desktop.keyboardFocus.focused = kTarget;
      std::vector<std::string> received;
      desktop.keyEventPoster.setOnStroke([&](const auto&) {
        if (!c.fetchAfter) return;
        desktop.mainQueue.asyncAfter(*c.fetchAfter, [&] {
          received.push_back(desktop.pasteboard.plainText().value_or(""));
          desktop.pasteboard.fetch(kTarget);
        });
      });
      running.app.quit();
      desktop.settle();  // the recognition ends
      EXPECT_NEAR(running.runUntilTerminatedThenEnd(), c.terminatedAt, 0.011);
      desktop.mainQueue.advanceTo(20.0);  // a fetch after the end
      EXPECT_EQ(desktop.keyEventPoster.strokes().size(), 1u);
      EXPECT_EQ(received, c.received);
      EXPECT_EQ(desktop.pasteboard.plainText(), c.board);
      EXPECT_TRUE(running.logged(posted)) << ::testing::PrintToString(desktop.systemLog.lines());
      EXPECT_EQ(running.logged(notFetched), !c.fetchAfter);
      const auto lines = desktop.systemLog.lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& line) {
                                return line.find("its text was pasted") != std::string::npos;
                              }),
                0);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
}  // namespace dictello
