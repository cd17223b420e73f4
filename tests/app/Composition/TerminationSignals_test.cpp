// SIGTERM, SIGINT and SIGHUP, caught: each runs the callback on the event loop, never
// inside the signal handler; they stay caught while nothing is delivered; one ignored
// before stays ignored; a quit that outlasts its bound after a signal ends the process
// even with the main thread blocked; once the object has gone each signal has what it had
// before.
#include "app/Composition/TerminationSignals.hpp"

#include "engine/Shared/AppLogger.hpp"
#include "platform/base/Environment.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/QtEventLoopWait.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WidgetApplication.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace dictello {
namespace {

// Long enough that the watchdog never fires while a case runs.
constexpr double kNeverReached = 600;

// Set for the program that TheWatchdogWritesTheEnginesLastLinesFirst runs: the number of
// lines it logs in a quit that hangs. It sends itself SIGTERM with a watchdog of 50 ms, and
// the engine's writer takes 2 ms a line (its clock is slow): only a watchdog that waits for
// the lines before it ends the process lets them all out.
constexpr double kHangingQuitBound = 0.05;
constexpr int kHangingQuitLines = 50;
constexpr const char* kHangingQuitVariable = "DICTELLO_TEST_HANGING_QUIT";
const bool quitHangsHere = [] {
  if (!platform::environmentValue(kHangingQuitVariable)) return false;
  korvane::LogConsole::shared().setClock([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::chrono::system_clock::now();
  });
  static TerminationSignals signalsCaught(kHangingQuitBound);
  korvane::AppLogger logger("Quit");
  for (int i = 0; i < kHangingQuitLines; ++i) logger.info("line " + std::to_string(i));
  std::raise(SIGTERM);
  for (;;) ::pause();  // the main thread hangs; the watchdog ends the process
}();

void (*dispositionOf(int number))(int) {
  struct sigaction now {};
  EXPECT_EQ(::sigaction(number, nullptr, &now), 0);
  return now.sa_handler;
}

TEST(TerminationSignals, EachSignalRunsTheCallbackOnTheEventLoopAndItsDefaultComesBack) {
  testsupport::widgetApplication();
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    int calls = 0;
    {
      TerminationSignals signalsCaught(kNeverReached, [](int) { ADD_FAILURE() << "overdue"; });
      signalsCaught.deliverTo([&] { ++calls; });
      ASSERT_EQ(signalsCaught.lastProblem(), "");
      ASSERT_EQ(std::raise(number), 0);
      EXPECT_EQ(calls, 0) << "the callback ran inside the signal handler";
      EXPECT_TRUE(testsupport::runEventsUntil([&] { return calls > 0; }));
      EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(dispositionOf(number), SIG_DFL);
  }
}

// Before the callback is given, and once it is taken away again (the handover after the
// event loop), a signal neither ends the process nor runs anything; one that came before
// the callback runs it as soon as the loop turns.
TEST(TerminationSignals, TheSignalsStayCaughtWhileNothingIsDelivered) {
  testsupport::widgetApplication();
  int calls = 0;
  TerminationSignals signalsCaught(kNeverReached, [](int) { ADD_FAILURE() << "overdue"; });
  ASSERT_EQ(std::raise(SIGTERM), 0);  // not delivered yet, and the test goes on
  signalsCaught.deliverTo([&] { ++calls; });
  EXPECT_TRUE(testsupport::runEventsUntil([&] { return calls > 0; }));

  signalsCaught.deliverTo(nullptr);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    EXPECT_NE(dispositionOf(number), SIG_DFL);
    ASSERT_EQ(std::raise(number), 0);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

// A start under nohup: the signal ignored from the start stays ignored, while the
// object lives and after it.
TEST(TerminationSignals, ASignalIgnoredBeforeStaysIgnored) {
  testsupport::widgetApplication();
  for (int number : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(number);
    std::signal(number, SIG_IGN);
    {
      TerminationSignals signalsCaught(kNeverReached, [](int) { ADD_FAILURE() << "overdue"; });
      EXPECT_EQ(signalsCaught.lastProblem(), "");
      EXPECT_EQ(dispositionOf(number), SIG_IGN);
      EXPECT_NE(dispositionOf(SIGTERM), SIG_DFL);
    }
    EXPECT_EQ(dispositionOf(number), SIG_IGN);
    std::signal(number, SIG_DFL);
  }
}

// The main thread blocks (here on the future) and never reads the pipe: the watchdog ends
// the quit at its bound, once, for the first signal. A quit that ends first (the object
// goes) is left alone.
TEST(TerminationSignals, AQuitThatOutlastsItsBoundIsEndedEvenWithTheMainThreadBlocked) {
  testsupport::widgetApplication();
  struct Case {
    const char* name;
    double bound;
    bool overdue;
  } cases[] = {{"blocked past the bound", 0.05, true}, {"ended in time", kNeverReached, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<int> ended;
    auto endedSignal = ended.get_future();
    std::atomic<int> overdueCalls{0};
    {
      TerminationSignals signalsCaught(c.bound, [&](int number) {
        if (overdueCalls++ == 0) ended.set_value(number);
      });
      signalsCaught.deliverTo([] {});
      ASSERT_EQ(std::raise(SIGTERM), 0);
      ASSERT_EQ(std::raise(SIGINT), 0);
      if (c.overdue) {
        ASSERT_EQ(endedSignal.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(endedSignal.get(), SIGTERM);
      }
    }
    EXPECT_EQ(overdueCalls, c.overdue ? 1 : 0);
  }
}

// The watchdog's way out skips what exit() runs: the engine's log writes out what it holds
// first, and the watchdog's own line comes after it.
TEST(TerminationSignals, TheWatchdogWritesTheEnginesLastLinesFirst) {
  const auto program = std::filesystem::canonical("/proc/self/exe");
  testsupport::TempDir folder;
  const auto result = testsupport::runProgram(program, {program.string()},
                                              {{kHangingQuitVariable, "1"},
                                               {"DICTELLO_SESSION_DIR", folder.path().string()},
                                               {"HOME", folder.path().string()}},
                                              folder.path());
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.errorOutput;
  std::vector<std::string> written;
  std::istringstream lines(result.errorOutput);
  for (std::string line; std::getline(lines, line);) {
    const auto message = line.find("[Korvane.Quit] ");
    if (message != std::string::npos) {
      written.push_back(line.substr(message + 15));
    } else if (line.find("has not ended in time") != std::string::npos) {
      written.push_back("the watchdog's line");
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kHangingQuitLines; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("the watchdog's line");
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace dictello
