/*
 * Exercises AsrManager against scripted models, whose joint emits one token at frame 5 and blank
 * elsewhere. Each test initializes a manager with `set.models(...)` and runs transcribe on 16000
 * zero samples, or on pieces of the set. Covered are availability per model version, cleanup,
 * turning token ids into text, the blank id per version, priming and resetting the two decoder
 * states, and serialization of concurrent calls. The concurrency tests block the first call in
 * beforePreprocess with a Latch and poll waitingCalls() to fix the order in which later calls
 * arrive.
 */
#include "engine/ASR/AsrManager.hpp"

#include "engine/ASR/BackgroundTasks.hpp"
#include "tests/engine/ASR/ScriptedModels.hpp"
#include "tests/support/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace korvane {
namespace {

using scripted::Answer;
using ::testing::ElementsAre;

constexpr std::int64_t kBlank = 1024;  // the version-2 blank

// A joint that emits `token` at frame 5 and is blank elsewhere.
scripted::Set oneTokenSet(std::int64_t token = 7, scripted::SetOptions options = {}) {
  return scripted::makeSet(
      [token](std::int64_t frame, std::int64_t last) {
        // `last != token` stops a repeat: at frame 5 with blank last, the joint gives 7. Once 7
        // has been decoded, frame 5 is asked again with last 7 and gives blank, so the token is
        // emitted once. This matches the decoder targets blank, 7 seen below.
        return frame == 5 && last != token ? Answer{token, 0.8f, 1} : Answer{kBlank, 0.5f, 1};
      },
      std::move(options));
}

// True for an empty array; returns false at the first nonzero value.
bool zeroed(const platform::MLMultiArray& array) {
  for (std::int64_t i = 0; i < array.count(); ++i) {
    if (array.value(i) != 0) return false;
  }
  return true;
}

class AsrManagerTest : public ::testing::Test {
 protected:
  // Draining the shared background tasks keeps work queued by one test from running into the next.
  void TearDown() override { BackgroundTasks::shared().drain(); }
  std::vector<float> second = std::vector<float>(16000, 0.0f);
};

// Which models count: split versions need the encoder, the fused tdtCtc110m set needs none but
// still needs its preprocessor, and no set is usable without a joint.
TEST_F(AsrManagerTest, IsAvailableWhenTheModelsARecognitionNeedsAreThere) {
  struct Case {
    const char* name;
    AsrModelVersion version;
    bool preprocessor, encoder, joint;
    bool available;
  };
  const Case cases[] = {
      {"split set", AsrModelVersion::v2, true, true, true, true},
      {"split set without encoder", AsrModelVersion::v3, true, false, true, false},
      {"fused set without encoder", AsrModelVersion::tdtCtc110m, true, false, true, true},
      {"fused set without preprocessor", AsrModelVersion::tdtCtc110m, false, false, true, false},
      {"no joint", AsrModelVersion::v2, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = oneTokenSet();
    auto models = set.models(c.version);
    if (!c.preprocessor) models.preprocessor = nullptr;
    if (!c.encoder) models.encoder = nullptr;
    if (!c.joint) models.joint = nullptr;
    AsrManager manager;
    // Before initialize, the manager is never available.
    EXPECT_FALSE(manager.isAvailable());
    manager.initialize(models);
    EXPECT_EQ(manager.isAvailable(), c.available);
    // An unavailable manager refuses transcribe with the same message as an uninitialized one.
    if (!c.available) {
      EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(second); }),
                "AsrManager not initialized. Call initialize() first.");
    }
  }
}

TEST_F(AsrManagerTest, CleanupDropsTheSetAndKeepsTheVocabulary) {
  auto set = oneTokenSet();
  AsrManager manager;
  manager.initialize(set.models(AsrModelVersion::tdtCtc110m, {{7, "x"}}));
  // The fused set has one decoder layer, so the states start as [1, 1, 640].
  ASSERT_EQ(manager.getDecoderLayers(), 1);
  ASSERT_EQ(manager.decoderState(AudioSource::system).hiddenState->shape(),
            (std::vector<std::int64_t>{1, 1, 640}));
  // Two rounds show that cleanup can be repeated. In round 0 the states are remade for the dropped
  // set's 1 layer; in round 1, with no set held, the default of 2 layers applies.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testsupport::LogCapture capture;
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.getDecoderLayers(), 2);
    EXPECT_EQ(manager.vocabulary(), (Vocabulary{{7, "x"}}));
    EXPECT_EQ(capture.messages("ASR"),
              (std::vector<std::string>{"Vocabulary boosting disabled",
                                        "AsrManager resources cleaned up"}));
    // The states are remade for the layers of the set that was dropped, if any.
    EXPECT_EQ(manager.decoderState(AudioSource::microphone).hiddenState->shape(),
              (std::vector<std::int64_t>{round == 0 ? 1 : 2, 1, 640}));
  }
  EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(second); }),
            "AsrManager not initialized. Call initialize() first.");
  // Initializing again after cleanup makes recognition work again.
  manager.initialize(set.models());
  EXPECT_NO_THROW(manager.transcribe(second));
}

TEST_F(AsrManagerTest, TurnsTokenIdsIntoText) {
  const Vocabulary vocabulary{{1, "\xE2\x96\x81hello"},
                              {2, "\xE2\x96\x81world"},
                              {3, ""},
                              {4, "\xE2\x96\x81"},
                              {5, "\nx"},
                              {6, "y\n"}};
  const TokenTiming given{"t", 0, 0.5, 0.6, 0.9f};
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::vector<TokenTiming> timings;
    std::string text;
    std::size_t timed;
  };
  // Timings are matched to ids by position. In the last case the unknown id 99 takes the only
  // timing, so "hello" gets none; empty and unknown pieces add no text.
  const Case cases[] = {
      {"no ids", {}, {}, "", 0},
      {"two words", {1, 2}, {}, "hello world", 0},
      {"unknown and empty pieces add nothing", {1, 99, 3, 2}, {}, "hello world", 0},
      {"trailing mark leaves no space", {1, 4}, {}, "hello", 0},
      {"line breaks at the ends stay", {5, 6}, {}, "\nxy\n", 0},
      {"timings by position", {1, 2, 5}, {given}, "hello world\nx", 1},
      {"a skipped id uses up its timing", {99, 1}, {given}, "hello", 0},
  };
  auto set = oneTokenSet();
  AsrManager manager;
  manager.initialize(set.models(AsrModelVersion::v2, vocabulary));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, timings] = manager.convertTokensWithExistingTimings(c.ids, c.timings);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(timings.size(), c.timed);
  }
  // Each mark before the text becomes a space, so two marks give two leading spaces.
  EXPECT_EQ(AsrManager::normalizedTimingToken("\xE2\x96\x81\xE2\x96\x81"
                                              "a"),
            "  a");
}

// The decoder's first target is the version's blank: 1024 for v2, 8192 for v3. Decoding before
// initialize fails like transcribe does.
TEST_F(AsrManagerTest, DecodesWithTheDecoderOfTheLoadedVersion) {
  const std::pair<AsrModelVersion, std::int64_t> cases[] = {{AsrModelVersion::v2, 1024},
                                                            {AsrModelVersion::v3, 8192}};
  for (const auto& [version, blank] : cases) {
    SCOPED_TRACE(blank);
    auto set = oneTokenSet();
    AsrManager manager;
    EXPECT_EQ(scripted::failureOf([&] {
                auto state = TdtDecoderState::make();
                manager.tdtDecodeWithTimings(scripted::frameIndexEncoding(1024, 10), 10, 10, {},
                                             state);
              }),
              "AsrManager not initialized. Call initialize() first.");
    manager.initialize(set.models(version));
    auto state = TdtDecoderState::make();
    manager.tdtDecodeWithTimings(scripted::frameIndexEncoding(1024, 10), 10, 10, {}, state);
    ASSERT_FALSE(set.decoder.targets->empty());
    EXPECT_EQ(set.decoder.targets->front(), blank);
  }
}

// After a recognition, both states are primed by one decoder run each with token 0. This leaves
// them with no last token, predictor output or time jump, but with changed hidden and cell values.
TEST_F(AsrManagerTest, PrimesBothStatesAfterASuccessfulRecognition) {
  auto set = oneTokenSet();
  AsrManager manager;
  manager.initialize(set.models(AsrModelVersion::v2, {{7, "\xE2\x96\x81seven"}}));
  const auto result = manager.transcribe(second);
  EXPECT_EQ(result.text, "seven");
  // The last two decoder runs primed the states with token 0.
  EXPECT_THAT(*set.decoder.targets, ElementsAre(kBlank, 7, 0, 0));
  for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    const auto state = manager.decoderState(source);
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
    // h' = h + 1 + token / 1000 and c' = c + 2, from a zero state.
    EXPECT_EQ(state.hiddenState->value(0), 1.0);
    // Index 1279 is the last cell value of two layers of 640.
    EXPECT_EQ(state.cellState->value(1279), 2.0);
  }
}

// Only the microphone state's priming fails; it is reset. The system state is still primed (value
// 1.0), the failure is logged as a warning, and the text is kept.
TEST_F(AsrManagerTest, AFailedPrimingKeepsTheResultAndLeavesResetStates) {
  auto set = oneTokenSet();
  set.decoder.handle.backend->failOnCall = 3;  // blank, token 7, then the first priming
  AsrManager manager;
  manager.initialize(set.models(AsrModelVersion::v2, {{7, "\xE2\x96\x81seven"}}));
  testsupport::LogCapture capture;
  const auto result = manager.transcribe(second);
  EXPECT_EQ(result.text, "seven");
  EXPECT_TRUE(
      capture.contains({"WARN", "ASR", "Decoder state priming failed: scripted model failure"}));
  const auto microphone = manager.decoderState(AudioSource::microphone);
  EXPECT_FALSE(microphone.lastToken);
  EXPECT_FALSE(microphone.predictorOutput);
  EXPECT_FALSE(microphone.timeJump);
  EXPECT_TRUE(zeroed(*microphone.hiddenState));
  EXPECT_EQ(manager.decoderState(AudioSource::system).hiddenState->value(0), 1.0);
}

// A joint failure partway through propagates out of transcribe with the model's message and leaves
// both states zeroed. The size check proves the failure came after the decoder had taken token 7.
TEST_F(AsrManagerTest, AFailedRecognitionLeavesResetStates) {
  auto set = oneTokenSet();
  set.joint.handle.backend->failOnCall = 8;  // after token 7 went through the decoder
  AsrManager manager;
  manager.initialize(set.models());
  EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(second); }), "scripted model failure");
  ASSERT_GE(set.decoder.targets->size(), 2u);
  for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    const auto state = manager.decoderState(source);
    EXPECT_TRUE(zeroed(*state.hiddenState));
    EXPECT_TRUE(zeroed(*state.cellState));
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.timeJump);
  }
}

// Call a blocks before preprocessing; b and then c start only once the previous call is counted as
// waiting. The empty firstSamples before release proves nothing was preprocessed meanwhile, and
// the order 1, 2, 3 proves the calls ran first in, first out.
TEST_F(AsrManagerTest, RecognitionsRunOneAtATimeInArrivalOrder) {
  scripted::Latch latch;
  scripted::SetOptions options;
  options.beforePreprocess = [&latch](int call) {
    if (call == 1) latch.enterAndWait();
  };
  auto set = oneTokenSet(7, options);
  AsrManager manager;
  manager.initialize(set.models());
  auto audio = [](float first) {
    std::vector<float> samples(16000, 0.0f);
    samples[0] = first;
    return samples;
  };
  std::thread a([&] { manager.transcribe(audio(1)); });
  latch.waitUntilEntered();
  std::thread b([&] { manager.transcribe(audio(2)); });
  while (manager.waitingCalls() < 1) std::this_thread::yield();
  std::thread c([&] { manager.transcribe(audio(3)); });
  while (manager.waitingCalls() < 2) std::this_thread::yield();
  EXPECT_TRUE(set.firstSamples->empty());
  latch.release();
  a.join();
  b.join();
  c.join();
  EXPECT_THAT(*set.firstSamples, ElementsAre(1.0f, 2.0f, 3.0f));
}

// Cleanup queues behind a running recognition: the manager stays available while it waits. The
// recognition finishes with its text, and only then is the set dropped.
TEST_F(AsrManagerTest, CleanupWaitsForARunningRecognition) {
  scripted::Latch latch;
  scripted::SetOptions options;
  options.beforePreprocess = [&latch](int) { latch.enterAndWait(); };
  auto set = oneTokenSet(7, options);
  AsrManager manager;
  manager.initialize(set.models(AsrModelVersion::v2, {{7, "seven"}}));
  ASRResult result;
  std::thread recognition([&] { result = manager.transcribe(second); });
  latch.waitUntilEntered();
  std::thread cleanup([&] { manager.cleanup(); });
  while (manager.waitingCalls() < 1) std::this_thread::yield();
  EXPECT_TRUE(manager.isAvailable());
  latch.release();
  recognition.join();
  cleanup.join();
  EXPECT_EQ(result.text, "seven");
  EXPECT_FALSE(manager.isAvailable());
}

}  // namespace
}  // namespace korvane
