/*
 * Tests AsrManager's recognition path against scripted models whose joint network answers the
 * blank id on every call, so transcribed text stays empty. It covers padding and frame counts for
 * short audio and the checks on the recognizer and its input. It also covers token timings and
 * confidence built from raw decoder output, how encoder inputs are fed, refusal of bad encoder
 * outputs, return of pooled audio arrays, runtime stops and progress sessions for long audio.
 * Background tasks are drained around each test and each pre-warm, so queued work never crosses
 * into the next step.
 */
#include "engine/ASR/AsrManager.hpp"

#include "engine/ASR/BackgroundTasks.hpp"
#include "engine/ASR/CancellationError.hpp"
#include "engine/ASR/MLArrayCache.hpp"
#include "tests/engine/ASR/ScriptedModels.hpp"
#include "tests/support/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace korvane {
namespace {

using scripted::Answer;
using ::testing::ElementsAre;

// The id each joint call of blankSet answers, so every frame is decoded as blank and no token is
// emitted.
constexpr std::int64_t kBlank = 1024;

// Each joint call answers the same Answer whatever frame and token it is given.
scripted::Set blankSet(scripted::SetOptions options = {}) {
  return scripted::makeSet(
      [](std::int64_t, std::int64_t) {
        return Answer{kBlank, 0.5f, 1};
      },
      std::move(options));
}

// Gives the highest frame any joint call saw, or -1 when the joint never ran.
std::int64_t lastFrameDecoded(const scripted::Set& set) {
  std::int64_t last = -1;
  for (const auto& [frame, token] : *set.joint.calls) last = std::max(last, frame);
  return last;
}

class AsrTranscriptionTest : public ::testing::Test {
 protected:
  // Draining before and after each test keeps background work queued by an earlier initialize from
  // running into this one.
  void SetUp() override { BackgroundTasks::shared().drain(); }
  void TearDown() override { BackgroundTasks::shared().drain(); }
};

TEST_F(AsrTranscriptionTest, AlignsShortAudioToWholeFramesAndPadsOnePass) {
  struct Case {
    std::int64_t samples;
    std::int64_t audioLength;  // as the preprocessor is told
    std::int64_t lastFrame;    // the last encoder frame decoded
  };
  // With 1280-sample frames, 16000 samples are told as 16640, which is 13 whole frames, so the
  // last frame decoded is 12. 24000 rounds up to 24320, 19 frames, last frame 18. From 239360
  // samples (187 frames) the length goes in unchanged. The frames decoded are then the length
  // divided by 1280 and rounded up: 239361 and 240000 both give 188 frames, so the last is 187.
  const Case cases[] = {
      {16000, 16640, 12},    {24000, 24320, 18},    {239360, 239360, 186},
      {239361, 239361, 187}, {240000, 240000, 187},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto set = blankSet();
    AsrManager manager;
    manager.initialize(set.models());
    const auto result =
        manager.transcribe(std::vector<float>(static_cast<std::size_t>(c.samples), 0.25f));
    EXPECT_THAT(*set.audioLengths, ElementsAre(c.audioLength));
    EXPECT_EQ(lastFrameDecoded(set), c.lastFrame);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000);
    EXPECT_EQ(result.text, "");
    // Empty text gets the confidence floor of 0.1.
    EXPECT_EQ(result.confidence, 0.1f);
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_TRUE(result.tokenTimings->empty());
    EXPECT_FALSE(result.performanceMetrics);
    EXPECT_FALSE(result.ctcDetectedTerms);
    EXPECT_FALSE(result.ctcAppliedTerms);
  }
}

TEST_F(AsrTranscriptionTest, ChecksTheRecognizerAndTheInputFirst) {
  AsrManager fresh;
  EXPECT_EQ(scripted::failureOf([&] { fresh.transcribe(std::vector<float>(10)); }),
            "AsrManager not initialized. Call initialize() first.");
  auto set = blankSet();
  AsrManager manager;
  manager.initialize(set.models());
  // 15999 samples are one short of a second at 16 kHz. The input is refused before any model runs,
  // so no audio length is recorded.
  EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(std::vector<float>(15999)); }),
            "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
  EXPECT_TRUE(set.audioLengths->empty());
}

TEST_F(AsrTranscriptionTest, RefusesSamplesThatAreNotFiniteNumbers) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::pair<std::size_t, float>> bad;  // (index, value) written over silence
    std::string error;                               // empty: recognised
  };
  const Case cases[] = {
      {"one NaN in two seconds",
       32000,
       {{16000, nan}},
       "ASR processing failed: the audio holds 1 of 32000 samples that are not finite numbers "
       "(the first is sample 16000)"},
      {"infinities of both signs",
       24000,
       {{3, -inf}, {23999, inf}},
       "ASR processing failed: the audio holds 2 of 24000 samples that are not finite numbers "
       "(the first is sample 3)"},
      {"a NaN in long audio",
       480000,
       {{470000, nan}},
       "ASR processing failed: the audio holds 1 of 480000 samples that are not finite numbers "
       "(the first is sample 470000)"},
      {"the largest finite values",
       24000,
       {{0, std::numeric_limits<float>::max()}, {1, -std::numeric_limits<float>::max()}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundTasks::shared().drain();
    auto set = blankSet();
    AsrManager manager;
    manager.initialize(set.models());
    std::vector<float> samples(c.count, 0.0f);
    // Bad values overwrite silence at the given indices. The error counts every non-finite sample
    // and names the first one, whether it is NaN or an infinity of either sign.
    for (const auto& [index, value] : c.bad) samples[index] = value;
    if (c.error.empty()) {
      EXPECT_EQ(manager.transcribe(samples).text, "");
      EXPECT_FALSE(set.audioLengths->empty());
      continue;
    }
    // The input is checked before any model runs, so the preprocessor records no audio length.
    EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(samples); }), c.error);
    EXPECT_TRUE(set.audioLengths->empty());  // no model ran
    // The recognizer is as good as before: the next clean audio is recognised.
    EXPECT_EQ(manager.transcribe(std::vector<float>(24000)).text, "");
  }
}

TEST_F(AsrTranscriptionTest, BuildsTimingsFromFramesAndDurations) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids, frames, durations;
    std::vector<float> confidences;
    std::vector<std::tuple<std::int64_t, double, double>> timings;  // id, start, end
  };
  // Frame f starts at f × 0.08 s. With a duration, a token ends its duration in frames later:
  // token 1 at frame 3 with duration 1 ends at 0.32. A duration of 0, or no durations at all, ends
  // a token at the next token's start (0.80 for token 2). The last token without durations ends
  // one frame after it starts (0.88). Timings come out sorted by start, and fewer frames than ids
  // give no timings.
  const Case cases[] = {
      {"with durations",
       {1, 2, 3},
       {3, 3, 10},
       {1, 0, 2},
       {0.9f, 0.8f, 0.7f},
       {{1, 0.24, 0.32}, {2, 0.24, 0.80}, {3, 0.80, 0.96}}},
      {"without durations",
       {1, 2, 3},
       {3, 4, 10},
       {},
       {0.9f, 0.8f, 0.7f},
       {{1, 0.24, 0.32}, {2, 0.32, 0.80}, {3, 0.80, 0.88}}},
      {"out of order", {5, 6}, {9, 2}, {1, 1}, {0.9f, 0.8f}, {{6, 0.16, 0.24}, {5, 0.72, 0.80}}},
      {"fewer frames than ids", {1, 2}, {3}, {}, {0.9f, 0.8f}, {}},
  };
  auto set = blankSet();
  AsrManager manager;
  // The vocabulary has no id 5 and no id 77, which shows how unknown ids are named.
  manager.initialize(set.models(AsrModelVersion::v2, {{1, "a"},
                                                      {2,
                                                       "\xE2\x96\x81"
                                                       "b"},
                                                      {3, "c"},
                                                      {6, "d"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 16000 samples give the 1.0 s duration checked below, and 0.5 comes back as
    // processingTime.
    const auto result = manager.processTranscriptionResult(c.ids, c.frames, c.confidences,
                                                           c.durations, 0, 16000, 0.5);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), c.timings.size());
    for (std::size_t i = 0; i < c.timings.size(); ++i) {
      const auto& [id, start, end] = c.timings[i];
      EXPECT_EQ((*result.tokenTimings)[i].tokenId, id);
      EXPECT_NEAR((*result.tokenTimings)[i].startTime, start, 1e-9);
      EXPECT_NEAR((*result.tokenTimings)[i].endTime, end, 1e-9);
    }
    EXPECT_DOUBLE_EQ(result.duration, 1.0);
    EXPECT_EQ(result.processingTime, 0.5);
  }
  // The piece stored for id 2 comes out as " b" in its timing, while the text is "b". Id 77 has no
  // piece, so its timing is named token_77 and it adds nothing to the text.
  const auto named = manager.processTranscriptionResult({2, 77}, {1, 2}, {0.5f, 0.5f}, {}, 0, 0, 0);
  EXPECT_EQ((*named.tokenTimings)[0].token, " b");
  EXPECT_EQ((*named.tokenTimings)[1].token, "token_77");
  EXPECT_EQ(named.text, "b");
}

TEST_F(AsrTranscriptionTest, ConfidenceIsTheClampedMeanOfTheTokens) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::vector<float> confidences;
    float confidence;
    bool warns;
  };
  // Confidence is the mean of the token confidences with a floor of 0.1: (1.0 + 0.9) / 2 = 0.95,
  // and 0.05 twice gives 0.1. Text that is empty, as from id 9 which has no piece, or that holds
  // only line breaks gets 0.1 whatever the confidences. A confidence count that differs from the
  // token count gives 0.5 and logs a warning.
  const Case cases[] = {
      {"floor", {1, 1}, {0.05f, 0.05f}, 0.1f, false},
      {"mean", {1, 1}, {1.0f, 0.9f}, 0.95f, false},
      {"empty text", {9}, {1.0f}, 0.1f, false},
      {"only line breaks", {4}, {1.0f}, 0.1f, false},
      {"confidences that do not fit the tokens", {1, 1}, {0.9f}, 0.5f, true},
  };
  auto set = blankSet();
  AsrManager manager;
  manager.initialize(set.models(AsrModelVersion::v2, {{1, "a"}, {4, "\n"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture capture;
    const std::vector<std::int64_t> frames(c.ids.size(), 1);
    const auto result =
        manager.processTranscriptionResult(c.ids, frames, c.confidences, {}, 0, 16000, 0);
    EXPECT_FLOAT_EQ(result.confidence, c.confidence);
    EXPECT_EQ(
        capture.contains(
            {"WARN", "ASR", "Expected token confidences but got none - this should not happen"}),
        c.warns);
  }
  // The line break stays in the text even though it counted as empty for confidence.
  EXPECT_EQ(manager.processTranscriptionResult({4}, {1}, {1.0f}, {}, 0, 0, 0).text, "\n");
}

TEST_F(AsrTranscriptionTest, FeedsTheEncoderFromThePreprocessorOrItsInput) {
  struct Case {
    const char* name;
    std::vector<std::string> encoderInputs;
    std::string failure;
  };
  // An encoder input is taken from the preprocessor's outputs first, then from its inputs, so
  // audio_length can stand in for mel_length. A name found in neither fails, and the error lists
  // both sets of names.
  const Case cases[] = {
      {"preprocessor output carries every input", {"mel", "mel_length"}, "no error"},
      {"length from the preprocessor's input", {"mel", "audio_length"}, "no error"},
      {"an input nobody provides",
       {"mel", "speaker"},
       "ASR processing failed: Missing required encoder input: speaker. Available inputs: mel, "
       "mel_length, "
       "fallback inputs: audio_length, audio_signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::SetOptions options;
    options.encoderInputs = c.encoderInputs;
    auto set = blankSet(options);
    AsrManager manager;
    manager.initialize(set.models());
    EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(std::vector<float>(16000)); }),
              c.failure);
  }
}

TEST_F(AsrTranscriptionTest, NamesAMissingEncoderOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"encoder", "Invalid encoder output"}, {"encoder_length", "Invalid encoder output length"}};
  for (const auto& [missing, message] : cases) {
    SCOPED_TRACE(missing);
    scripted::SetOptions options;
    // The scripted encoder produces only the other output, so the missing one is the output named
    // in the case.
    options.encoderOutputs = {missing == std::string("encoder") ? "encoder_length" : "encoder"};
    auto set = blankSet(options);
    AsrManager manager;
    manager.initialize(set.models());
    EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(std::vector<float>(16000)); }),
              std::string("ASR processing failed: ") + message);
  }
}

TEST_F(AsrTranscriptionTest, AnEncoderLengthThatIsNoFrameCountFails) {
  // Each value must be refused as a frame count: NaN, a negative count, a count too big for 64
  // bits or an infinite one.
  const std::pair<const char*, double> cases[] = {
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"negative", -1.0},
      {"beyond 64 bits", 1e30},
      {"infinite", std::numeric_limits<double>::infinity()},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    scripted::SetOptions options;
    options.encoderLength = value;
    auto set = blankSet(options);
    AsrManager manager;
    manager.initialize(set.models());
    EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(std::vector<float>(16000)); }),
              "ASR processing failed: Invalid encoder output length");
  }
  // A float count is read as the frames it gives.
  scripted::SetOptions options;
  options.encoderLength = 5.0;
  auto set = blankSet(options);
  AsrManager manager;
  manager.initialize(set.models());
  EXPECT_NO_THROW(manager.transcribe(std::vector<float>(16000)));
  // A length of 5.0 gives five frames, numbered 0 to 4.
  EXPECT_EQ(lastFrameDecoded(set), 4);
}

TEST_F(AsrTranscriptionTest, TheAudioArrayGoesBackToThePoolWhateverHappens) {
  auto set = blankSet();
  // The encoder fails after the audio array has been taken from the pool, so the test can check
  // the array is returned on the error path.
  set.encoder.backend->failOnCall = 1;
  AsrManager manager;
  manager.initialize(set.models());
  BackgroundTasks::shared().drain();  // the pre-warm has run
  EXPECT_EQ(scripted::failureOf([&] { manager.transcribe(std::vector<float>(16000)); }),
            "scripted model failure");
  ASSERT_EQ(set.audioArrays->size(), 1u);
  // The array the failed call used is the next one the shared cache hands out for that shape, so
  // it went back to the pool.
  EXPECT_EQ(
      sharedMLArrayCache().getArray({1, 240000}, platform::MLMultiArrayDataType::float32).get(),
      set.audioArrays->front());

  // Cancelled before the preprocessor runs.
  auto pooled = sharedMLArrayCache().getArray({1, 240000}, platform::MLMultiArrayDataType::float32);
  sharedMLArrayCache().returnArray(pooled);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(
      manager.transcribe(std::vector<float>(16000), AudioSource::microphone, stop.get_token()),
      CancellationError);
  EXPECT_EQ(set.audioArrays->size(), 1u);
  EXPECT_EQ(sharedMLArrayCache().getArray({1, 240000}, platform::MLMultiArrayDataType::float32),
            pooled);
}

// The runtime's error for a stopped prediction ends the recognition as cancelled, told by its
// code alone; any other failure comes out as it is.
TEST_F(AsrTranscriptionTest, ARuntimeStopIsACancellation) {
  struct Case {
    const char* name;
    platform::Error failure;
    std::string want;
  };
  // The stop token is never triggered here, so a cancellation can only come from the error's code.
  // Error code 0 passes its own message through.
  const Case cases[] = {
      {"stopped",
       {"com.apple.CoreML", platform::Error::kStopped, "the prediction was stopped"},
       CancellationError().localizedDescription()},
      {"failed", {"com.apple.CoreML", 0, "the prediction failed"}, "the prediction failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool encoder : {false, true}) {
      auto set = blankSet();
      // Each case runs twice, failing first in the preprocessor and then in the encoder.
      auto& failing = *(encoder ? set.encoder : set.preprocessor).backend;
      failing.failOnCall = 1;
      failing.failure = c.failure;
      AsrManager manager;
      manager.initialize(set.models());
      BackgroundTasks::shared().drain();  // the pre-warm has run
      std::stop_source stop;
      EXPECT_EQ(scripted::failureOf([&] {
                  manager.transcribe(std::vector<float>(16000), AudioSource::microphone,
                                     stop.get_token());
                }),
                c.want);
    }
  }
}

TEST_F(AsrTranscriptionTest, LongAudioReportsProgressIntoASession) {
  auto set = blankSet();
  AsrManager manager;
  manager.initialize(set.models());
  BackgroundTasks::shared().drain();
  auto session = manager.progressEmitter()->ensureSession();
  manager.transcribe(std::vector<float>(480000));
  std::vector<double> values;
  while (auto value = session->next()) values.push_back(*value);
  // The session gives 0.0, then the end sample of each finished chunk over the total, then 1.0:
  // 238080 / 480000 = 0.496 after the first chunk.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_DOUBLE_EQ(values[1], 0.496);
  EXPECT_DOUBLE_EQ(values[2], 444160.0 / 480000);
  EXPECT_EQ(values[3], 1.0);
  // These lengths fit chunks that each start 33280 samples before the previous one ended. The
  // second runs from 204800 for 239360 samples and ends at 444160; the third runs from 410880 for
  // 69120 samples and ends at 480000.
  EXPECT_THAT(*set.audioLengths, ElementsAre(238080, 239360, 69120));

  // A long recognition that fails ends its session with the error.
  BackgroundTasks::shared().drain();
  // An uninitialized manager given 240001 samples, one more than a single pass. Its session gives
  // 0.0, then throws the recognition's error.
  AsrManager bare;
  BackgroundTasks::shared().drain();
  auto failed = bare.progressEmitter()->ensureSession();
  EXPECT_THROW(bare.transcribe(std::vector<float>(240001)), ASRError);
  EXPECT_EQ(failed->next(), 0.0);
  EXPECT_EQ(scripted::failureOf([&] { failed->next(); }),
            "AsrManager not initialized. Call initialize() first.");

  // 240,000 samples are one pass and open no session.
  BackgroundTasks::shared().drain();
  // A single pass of 240000 samples reports nothing more: the session gives only 0.0 and stays
  // open.
  auto idle = manager.progressEmitter()->ensureSession();
  manager.transcribe(std::vector<float>(240000));
  EXPECT_EQ(idle->next(), 0.0);
  EXPECT_FALSE(idle->isFinished());
}

}  // namespace
}  // namespace korvane
