// The quit on its own, on virtual time: its steps in their order, each given up at its
// bound, what the log says then, and a stop that never comes, which ends the quit at the
// stop's bound with the call named and the work marked as not stopped.
#include "app/Composition/QuitSequence.hpp"

#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "tests/app/LogSandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dictello {
namespace {

// A step given this bound never calls its done by itself: later() keeps the callback in lateDone_,
// and a stop given it sets workEndsAt_ to infinity, so runningWork() keeps reporting the two
// calls.
constexpr double kNever = std::numeric_limits<double>::infinity();

// When each step's work is over, from the moment the step asks for it.
struct Script {
  // Seconds from finishDictation until its done runs; 0 runs done inside the step, and kNever only
  // after the 60 s mark, through lateDone_.
  double dictationTakes = 0;
  // What the dictation leaves behind at its bound.
  QuitSequence::Abandoned left = QuitSequence::Abandoned::textDropped;
  // Seconds after stopWork during which runningWork() still names its two calls.
  double workTakes = 0;
  // Seconds from giveClipboardBack until its done runs, on the same rules as dictationTakes.
  double clipboardTakes = 0;
};

// What one run leaves: each step's name with the virtual time it ran, the log lines, and the
// sequence's own workStopped().
struct QuitRun {
  std::vector<std::pair<std::string, double>> steps;
  std::vector<std::string> log;
  bool workStopped = true;
};

// The clock and systemLog used here are the sandbox's, so each rig starts at time 0 with an empty
// log.
class QuitRig : public testing::LogSandbox {
 public:
  explicit QuitRig(const Script& script) : script_(script) {}

  // The second start() must add no step, so every case's table lists each step once.
  QuitRun run() {
    QuitSequence quit(queue_, steps());
    quit.start();
    quit.start();  // a second quit changes nothing
    // 60 s is past the latest end in the table (10.5 s), so every bound has fired before the late
    // completion below.
    queue_.advanceTo(60);
    // A dictation that ends after its bound changes nothing either.
    if (lateDone_) lateDone_();
    // The extra minute would show any step that the late done call scheduled.
    queue_.advanceTo(120);
    EXPECT_TRUE(quit.hasEnded());
    return {steps_, systemLog.lines(), quit.workStopped()};
  }

 private:
  // Each callback notes its name at the current time; the two waits hand their done to later(), so
  // the Script decides when the sequence moves on.
  QuitSequence::Steps steps() {
    QuitSequence::Steps s;
    s.started = [this] { note("started"); };
    s.finishDictation = [this](std::function<void()> done) {
      note("finishDictation");
      later(script_.dictationTakes, std::move(done));
    };
    s.abandonDictation = [this] {
      note("abandonDictation");
      return script_.left;
    };
    s.stopWork = [this] {
      note("stopWork");
      // The end is measured from when the stop is asked: a stop asked at 3 s with workTakes 0 ends
      // at 3, so the return below is already empty.
      workEndsAt_ = clock.uptime() + script_.workTakes;
      return runningWork();
    };
    s.runningWork = [this] { return runningWork(); };
    s.giveClipboardBack = [this](std::function<void()> done) {
      note("giveClipboardBack");
      later(script_.clipboardTakes, std::move(done));
    };
    s.end = [this] { note("end"); };
    return s;
  }
  // Times come from the shared virtual clock, so they are exact sums of the queue's delays.
  void note(const std::string& step) { steps_.emplace_back(step, clock.uptime()); }
  void later(double seconds, std::function<void()> done) {
    // Zero runs done at once, so the next step is noted in the same instant without a turn of the
    // queue.
    if (seconds == 0) return done();
    if (seconds == kNever) {
      lateDone_ = std::move(done);
      return;
    }
    queue_.asyncAfter(seconds, std::move(done));
  }
  std::vector<std::string> runningWork() const {
    // The 1e-9 slack lets an end reached by adding doubles (1.2 + 0.4) count as reached;
    // workEndsAt_ starts at 0, so nothing runs before a stop.
    if (clock.uptime() >= workEndsAt_ - 1e-9) return {};
    return {"a recognition", "a model load"};
  }

  Script script_;
  platform::ManualMainQueue queue_{clock};
  std::vector<std::pair<std::string, double>> steps_;
  std::function<void()> lateDone_;
  double workEndsAt_ = 0;
};

using Steps = std::vector<std::pair<std::string, double>>;

const std::string kDropped =
    "[Dictello] Quit: the dictation did not finish within 3 s; its text is dropped";
const std::string kPastedAlready =
    "[Dictello] Quit: the dictation did not finish within 3 s; its text was pasted, its "
    "clipboard is given back next";
const std::string kStopOverdue =
    "[Dictello] Quit: still running 2 s after the stop was asked: a recognition, a model "
    "load; the process ends without waiting for it";
const std::string kFetchDue =
    "[Dictello] Quit: the dictation did not finish within 3 s; its paste was posted, and its "
    "clipboard is given back once the application pasted into has fetched the text";
const std::string kClipboardOverdue =
    "[Dictello] Quit: the clipboard was not given back within 5.5 s";

// For "every step past its bound": abandonDictation at 3, the stop waited 2 s to 5, then the
// clipboard's 5.5 s bound gives the end at 10.5.
TEST(QuitSequence, RunsItsStepsInOrderEachWithinItsBound) {
  constexpr auto dropped = QuitSequence::Abandoned::textDropped;
  constexpr auto fetchDue = QuitSequence::Abandoned::fetchDue;
  constexpr auto pasted = QuitSequence::Abandoned::textPasted;
  struct Case {
    const char* name;
    Script script;
    Steps steps;
    std::vector<std::string> log;
    bool workStopped;
  } cases[] = {
      {"nothing to wait for",
       {},
       {{"started", 0},
        {"finishDictation", 0},
        {"stopWork", 0},
        {"giveClipboardBack", 0},
        {"end", 0}},
       {},
       true},
      {"a dictation, work that stops and a posted paste's restore",
       {1.2, dropped, 0.4, 0.5},
       {{"started", 0},
        {"finishDictation", 0},
        {"stopWork", 1.2},
        {"giveClipboardBack", 1.6},
        {"end", 2.1}},
       {},
       true},
      {"a dictation that never finishes, its text not pasted",
       {kNever, dropped, 0, 0},
       {{"started", 0},
        {"finishDictation", 0},
        {"abandonDictation", 3},
        {"stopWork", 3},
        {"giveClipboardBack", 3},
        {"end", 3}},
       {kDropped},
       true},
      {"a dictation that never finishes, its text pasted",
       {kNever, pasted, 0, 0.5},
       {{"started", 0},
        {"finishDictation", 0},
        {"abandonDictation", 3},
        {"stopWork", 3},
        {"giveClipboardBack", 3},
        {"end", 3.5}},
       {kPastedAlready},
       true},
      {"a dictation that never finishes, its paste posted and its fetch due up to 5 s later",
       {kNever, fetchDue, 0, 5.0},
       {{"started", 0},
        {"finishDictation", 0},
        {"abandonDictation", 3},
        {"stopWork", 3},
        {"giveClipboardBack", 3},
        {"end", 8}},
       {kFetchDue},
       true},
      {"a stop that never comes",
       {0.5, dropped, kNever, 0},
       {{"started", 0},
        {"finishDictation", 0},
        {"stopWork", 0.5},
        {"giveClipboardBack", 2.5},
        {"end", 2.5}},
       {kStopOverdue},
       false},
      {"a clipboard that never comes back",
       {0, dropped, 0, kNever},
       {{"started", 0},
        {"finishDictation", 0},
        {"stopWork", 0},
        {"giveClipboardBack", 0},
        {"end", 5.5}},
       {kClipboardOverdue},
       true},
      {"every step past its bound",
       {kNever, dropped, kNever, kNever},
       {{"started", 0},
        {"finishDictation", 0},
        {"abandonDictation", 3},
        {"stopWork", 3},
        {"giveClipboardBack", 5},
        {"end", 10.5}},
       {kDropped, kStopOverdue, kClipboardOverdue},
       false},
  };
  // A fresh rig per case gives each its own clock, queue and log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitRig rig(c.script);
    const QuitRun run = rig.run();
    // Asserting the count first keeps the indexed checks below in range.
    ASSERT_EQ(run.steps.size(), c.steps.size()) << ::testing::PrintToString(run.steps);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(run.steps[i].first, c.steps[i].first);
      // The slack allows for times built from sums such as 1.2 + 0.4 = 1.6.
      EXPECT_NEAR(run.steps[i].second, c.steps[i].second, 1e-9) << c.steps[i].first;
    }
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.workStopped, c.workStopped);
  }
}

}  // namespace
}  // namespace dictello
