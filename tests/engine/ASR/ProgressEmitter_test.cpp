/*
 * Tests the progress sessions of ProgressEmitter. ensureSession opens a stream that starts at 0
 * and reports are clamped to 0..1. Finishing adds a final 1, and failing ends the stream with the
 * error. Once a session ends, a replacement is queued on the background tasks and becomes visible
 * only after they drain.
 */
#include "engine/ASR/ProgressEmitter.hpp"

#include "engine/ASR/AsrTypes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvane {
namespace {

using ::testing::ElementsAre;

// Everything a finished stream carries, and whether it ended with an error.
struct Read {
  std::vector<double> values;
  std::string error;
};

// Reads values until next() returns none; an error thrown by the stream is kept as its message.
Read readToEnd(ProgressStream& stream) {
  Read read;
  try {
    while (auto value = stream.next()) read.values.push_back(*value);
  } catch (const platform::Error& e) {
    read.error = e.localizedDescription();
  }
  return read;
}

class ProgressEmitterTest : public ::testing::Test {
 protected:
  // runOnDrain holds queued work until drain(), which lets a test see the state before a renewal
  // runs.
  BackgroundTasks tasks{BackgroundTasks::Mode::runOnDrain};
  std::shared_ptr<ProgressEmitter> emitter = ProgressEmitter::create(tasks);
};

TEST_F(ProgressEmitterTest, AFreshEmitterOnlyOpensASession) {
  // Without a session, report, failSession and finishSession do nothing: the stream obtained
  // afterwards starts at 0 and is still open.
  emitter->report(0.5);
  emitter->failSession(std::make_exception_ptr(ASRError::invalidAudioData()));
  emitter->finishSession();
  auto stream = emitter->currentStream();
  EXPECT_EQ(stream->next(), 0.0);
  EXPECT_FALSE(stream->isFinished());
}

TEST_F(ProgressEmitterTest, ASessionCarriesClampedReportsAndEndsWithOne) {
  auto stream = emitter->ensureSession();
  for (double value : {-0.5, 0.25, 1.7}) emitter->report(value);
  emitter->finishSession();
  emitter->finishSession();  // an ended session takes nothing more
  const auto read = readToEnd(*stream);
  // Traced: the opening 0, then -0.5 clamped to 0, then 0.25, then 1.7 clamped to 1, then the 1
  // from the first finish; the second finish adds nothing.
  EXPECT_THAT(read.values, ElementsAre(0.0, 0.0, 0.25, 1.0, 1.0));
  EXPECT_EQ(read.error, "");
}

TEST_F(ProgressEmitterTest, AFailedSessionEndsWithTheError) {
  auto stream = emitter->ensureSession();
  emitter->report(0.5);
  emitter->failSession(std::make_exception_ptr(ASRError::notInitialized()));
  const auto read = readToEnd(*stream);
  EXPECT_THAT(read.values, ElementsAre(0.0, 0.5));
  EXPECT_EQ(read.error, "AsrManager not initialized. Call initialize() first.");
}

TEST_F(ProgressEmitterTest, AnEndedSessionIsRenewedInTheBackground) {
  struct Case {
    const char* name;
    std::function<void(ProgressEmitter&, ProgressStream&)> end;
  };
  const Case cases[] = {
      {"finished", [](ProgressEmitter& e, ProgressStream&) { e.finishSession(); }},
      {"failed",
       [](ProgressEmitter& e, ProgressStream&) {
         e.failSession(std::make_exception_ptr(ASRError::modelLoadFailed()));
       }},
      {"reader stopped listening", [](ProgressEmitter&, ProgressStream& s) { s.cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = emitter->ensureSession();
    c.end(*emitter, *first);
    // Until the renewal runs, the ended stream is what a caller gets.
    EXPECT_EQ(emitter->ensureSession(), first);
    tasks.drain();
    auto next = emitter->ensureSession();
    EXPECT_NE(next, first);
    EXPECT_EQ(next->next(), 0.0);
    EXPECT_FALSE(next->isFinished());
  }
}

}  // namespace
}  // namespace korvane
