/*
 * Tests ModelLoadRunner, which runs a service's model load or switch on a thread pool and forwards
 * the service's status and progress reports, and then the outcome, to a receiver through the main
 * queue. A scripted service supplies each call's reports, an optional failure and an optional gate
 * that holds the call partway. pumpUntil plays the main thread, draining the queue until a
 * condition holds. The tests check the order of reports and of the always step, and which model
 * each call asks for. They also check that a receiver deleted mid-load or inside the always step
 * gets nothing more, and that reports after the end are dropped.
 */
#include "app/ViewSupport/ModelLoadRunner.hpp"

#include "platform/desktop/fake/InMemoryUserDefaults.hpp"
#include "platform/desktop/fake/ManualMainQueue.hpp"
#include "platform/desktop/fake/VirtualClock.hpp"
#include "platform/desktop/system/ThreadTaskPool.hpp"
#include "tests/support/ScriptedTranscriptionService.hpp"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace dictello {
namespace {

using testsupport::Gate;
using testsupport::ScriptedTranscriptionService;
using Report = ScriptedTranscriptionService::Report;

// A stand-in for a view: what reaches it is written into its own log, so a write after
// it is gone is a use after free that the address sanitizer reports.
struct Receiver : QObject {
  // Everything the receiver is given ends up here as text, so a whole load compares against one
  // expected vector.
  std::vector<std::string> log;
};

std::string describe(const ModelLoadOutcome& outcome) {
  // failure holds the message only when the load failed, so it is dereferenced only on that
  // branch.
  return outcome.succeeded() ? "ok" : "failed: " + *outcome.failure;
}

// std::to_string prints six decimals, so a fraction of 0.25 reads "progress 0.250000 step N";
// expectedLog uses this same function, so both sides match.
std::string describe(const ModelLoadProgress& progress) {
  return "progress " + std::to_string(progress.fraction) + " step " +
         std::to_string(static_cast<int>(progress.step));
}

// Status, progress and outcome callbacks, in the order of the Reports aggregate; each captures the
// raw pointer, which is what lets the deleted-receiver tests catch a late call.
ModelLoadRunner::Reports reportsInto(Receiver* receiver) {
  return {
      [receiver](const std::string& s) { receiver->log.push_back("status " + s); },
      [receiver](const ModelLoadProgress& p) { receiver->log.push_back(describe(p)); },
      [receiver](const ModelLoadOutcome& o) { receiver->log.push_back("end " + describe(o)); },
  };
}

std::vector<std::string> expectedLog(const std::vector<Report>& reports, const std::string& end) {
  std::vector<std::string> log;
  for (const Report& r : reports) {
    // A Report carries either a status text or a progress value, written the same way the
    // receiver's callbacks write it.
    log.push_back(r.status ? "status " + *r.status : describe(r.reported));
  }
  log.push_back("end " + end);
  return log;
}

class ModelLoadRunnerTest : public ::testing::Test {
 protected:
  // Runs the main queue, as the main thread would, until the condition holds.
  template <class F>
  void pumpUntil(F condition) {
    for (;;) {
      mainQueue.runUntilIdle();
      if (condition()) return;
      // Yielding lets the pool's thread make progress between passes; there is no timeout, so a
      // load that never ends hangs the test.
      std::this_thread::yield();
    }
  }

  platform::InMemoryUserDefaults defaults;
  platform::VirtualClock clock;
  platform::ManualMainQueue mainQueue{clock};
  ScriptedTranscriptionService service{defaults};
  // Last, so that its threads are joined before anything they touch goes.
  platform::ThreadTaskPool pool;
  // Declared after the service, pool and queue it is built from.
  ModelLoadRunner runner{service, pool, mainQueue};
};

TEST_F(ModelLoadRunnerTest, ReportsArriveInTheServicesOrderAndTheOutcomeLast) {
  struct Case {
    const char* name;
    bool switchTo;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"load that succeeds", false, std::nullopt},
      {"load that fails", false, "The network connection was lost."},
      {"switch that succeeds", true, std::nullopt},
      {"switch that fails", true, "Model file is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reports = ScriptedTranscriptionService::fullLoad(AsrModelInfo::v3, false);
    // A null gate lets this scripted call run straight through to its end.
    service.push({reports, c.failure, nullptr, nullptr});
    Receiver receiver;
    std::vector<std::string> always;
    auto alwaysStep = [&](const ModelLoadOutcome& o) {
      always.push_back(describe(o));
      // Also logged into the receiver, so its place relative to the end report is checked, not
      // just that it ran.
      receiver.log.push_back("always");
    };
    if (c.switchTo) {
      runner.switchModel(AsrModelInfo::v3, &receiver, reportsInto(&receiver), alwaysStep);
    } else {
      runner.load(&receiver, reportsInto(&receiver), alwaysStep);
    }
    pumpUntil([&] { return !always.empty(); });

    const std::string end = c.failure ? "failed: " + *c.failure : "ok";
    auto expected = expectedLog(reports, end);
    // With n reports the log has n + 2 entries, and the always step is expected at index n, just
    // before the end report.
    expected.insert(expected.end() - 1, "always");
    EXPECT_EQ(receiver.log, expected);
    EXPECT_EQ(always, std::vector<std::string>{end});
  }
}

TEST_F(ModelLoadRunnerTest, EachCallAsksForItsModel) {
  // The first plain load must ask for this active model.
  AsrModelInfo::setActiveModel(defaults, AsrModelInfo::v3);
  int ended = 0;
  auto count = [&](const ModelLoadOutcome&) { ++ended; };
  // A null receiver and empty reports are allowed; the always step alone counts the ends.
  runner.load(nullptr, {}, count);
  pumpUntil([&] { return ended == 1; });
  runner.switchModel(AsrModelInfo::v2, nullptr, {}, count);
  pumpUntil([&] { return ended == 2; });
  // This plain load asks for v2, so the switch must also have changed the active model.
  runner.load(nullptr, {}, count);
  pumpUntil([&] { return ended == 3; });

  using Call = ScriptedTranscriptionService::Call;
  using Kind = ScriptedTranscriptionService::Kind;
  EXPECT_EQ(service.calls(), (std::vector<Call>{{Kind::load, AsrModelInfo::v3},
                                                {Kind::switchModel, AsrModelInfo::v2},
                                                {Kind::load, AsrModelInfo::v2}}));
}

TEST_F(ModelLoadRunnerTest, AViewDestroyedMidLoadReceivesNothingMoreWhileTheAlwaysStepRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{"success", std::nullopt}, Case{"failure", "offline"}}) {
    SCOPED_TRACE(c.name);
    // The gate holds the scripted load after its reports, so the receiver can be deleted while the
    // load is still running.
    auto gate = std::make_shared<Gate>();
    service.push({{Report::text("DOWNLOADING PARAKEET V2"), Report::progress(0.25)},
                  c.failure,
                  gate,
                  nullptr});
    auto* receiver = new Receiver;
    std::optional<ModelLoadOutcome> always;
    runner.load(receiver, reportsInto(receiver), [&](const ModelLoadOutcome& o) { always = o; });

    // Blocks until the load reaches the gate, so the deletion below falls mid-load.
    gate->waitForArrivals(1);
    delete receiver;  // the window closes while the load still runs; its reports follow
    gate->open();
    // A queued report written to the deleted receiver would show up here as a heap use after free.
    pumpUntil([&] { return always.has_value(); });

    EXPECT_EQ(always->failure, c.failure);
    // The queue counts exceptions it dropped from tasks; none are expected while reports for the
    // gone receiver are discarded.
    EXPECT_EQ(mainQueue.droppedExceptions(), 0u);
  }
}

TEST_F(ModelLoadRunnerTest, TheReceiverMayGoInTheAlwaysStep) {
  auto* receiver = new Receiver;
  bool ended = false;
  runner.load(receiver, reportsInto(receiver), [&](const ModelLoadOutcome&) {
    // Deleting the receiver here must leave no report tasks queued for it, as the pending count
    // below checks.
    delete receiver;
    ended = true;
  });
  pumpUntil([&] { return ended; });
  EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

// A service that breaks the promise of no report after the call has returned.
class LateReportingService final : public TranscriptionServiceProtocol {
 public:
  // READY is reported during the call, but the callbacks are kept in late so that they can fire
  // after the runner's end step.
  void loadModel(StatusCallback onStatus, ProgressCallback onProgress) override {
    onStatus("READY");
    late = [onStatus, onProgress] {
      onStatus("LATE");
      onProgress({0.5, ModelLoadStep::loading});
    };
  }
  std::string transcribe(const std::vector<std::uint8_t>&, double) override { return {}; }
  void switchModel(AsrModelInfo, StatusCallback, ProgressCallback) override {}
  std::optional<AsrModelInfo> currentModel() const override { return std::nullopt; }
  std::optional<AsrModelInfo> loadingModel() const override { return std::nullopt; }
  std::function<void()> late;
};

TEST_F(ModelLoadRunnerTest, NothingIsWrittenAfterTheEndStep) {
  LateReportingService late;
  ModelLoadRunner lateRunner{late, pool, mainQueue};
  Receiver receiver;
  bool ended = false;
  lateRunner.load(&receiver, reportsInto(&receiver),
                  [&](const ModelLoadOutcome&) { ended = true; });
  pumpUntil([&] { return ended; });
  // Fires the kept callbacks after the end; the drain below would write them into the log if the
  // runner still forwarded them.
  late.late();
  mainQueue.runUntilIdle();
  // READY, sent during the call, is kept; LATE and the 0.5 progress are not.
  EXPECT_EQ(receiver.log, (std::vector<std::string>{"status READY", "end ok"}));
}

}  // namespace
}  // namespace dictello
