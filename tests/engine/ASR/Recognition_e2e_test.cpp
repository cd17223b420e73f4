// Recognition on forged tone sets, through the model store, the runtime and every model:
// recordings decode into exactly the transcript the set predicts.
#include "engine/ASR/MLArrayCache.hpp"
#include "tests/engine/ASR/ToneSetRecognition.hpp"
#include "tests/support/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using forge::Layout;
using forge::Schedule;
using forge::ToneSetOptions;
using tonesets::Loaded;

// One set variant, with the name that labels its trace.
struct SetCase {
  const char* name;
  ToneSetOptions options;
};

// Four variants: three layouts, and one that keeps the default options but reads the encoder
// output and writes the decoder output time-major.
std::vector<SetCase> setCases() {
  ToneSetOptions v3{Layout::v3()};
  v3.vocabularyForm = forge::VocabularyForm::object;
  ToneSetOptions timeMajor;
  timeMajor.encoderTimeMajor = true;
  timeMajor.decoderTimeMajor = true;
  return {{"v2", ToneSetOptions{Layout::v2()}},
          {"v3", v3},
          {"fused", ToneSetOptions{Layout::fused()}},
          {"v2, encoder [1, T, H], decoder [1, 1, 640]", timeMajor}};
}

// Back-to-back one-frame tones: a token at every frame.
Schedule everyFrame(std::int64_t frames) {
  // For example, five frames give hel, lo, wor, ld, hel, one frame each.
  Schedule schedule;
  const char* names[] = {"hel", "lo", "wor", "ld"};
  for (std::int64_t i = 0; i < frames; ++i) schedule.tone(names[i % 4], 1);
  return schedule;
}

// Each set case loads its own set, then decodes every recording against what that set predicts for
// the same schedule; the two trace scopes name the failing case and recording.
TEST(Recognition, OnePassDecodesExactlyAsPredicted) {
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.name);
    Loaded loaded(c.options);
    struct Recording {
      const char* name;
      Schedule schedule;
    };
    // The random recordings take their frame count and a fixed seed, so each run rebuilds the same
    // schedule.
    const Recording recordings[] = {
        {"hello world", Schedule::parse("_:3 hel:3 lo:2 _:1 wor:4 _:2 ld:1 .:2 _:8")},
        // Pairs and zero pairs (two tokens at a frame, forced durations), a piece after
        // itself, a low-probability token, a token at frame 0.
        {"every kind", Schedule::parse("jumps:2 _:1 over:3 lo:1 lo:2 _:2 hmm:3 _:1 ?:2 .:1 _:2")},
        // The last word starts in the very last frame.
        {"last frame", Schedule::parse("_:6 hel:2 _:4 ld:1")},
        {"last frames", Schedule::parse("_:30 wor:3 fox:2")},
        {"random, 1 second", Schedule::random(tonesets::pieceNames(loaded.set), 13, 11)},
        {"random, 7 seconds", Schedule::random(tonesets::pieceNames(loaded.set), 90, 12)},
        {"random, 15 seconds", Schedule::random(tonesets::pieceNames(loaded.set), 187, 13)},
    };
    // Timings are compared exactly here, as no exactTimings argument is passed.
    for (const auto& r : recordings) {
      SCOPED_TRACE(r.name);
      tonesets::expectTranscript(loaded.recognise(r.schedule), loaded.set.expect(r.schedule));
    }
  }
}

// With 187 one-token frames, a single window exceeds the 150-token limit; the prediction is cut to
// the same 150 tokens, so the transcript, the timing count and the logged warning must all agree
// on where decoding stopped.
TEST(Recognition, OneWindowStopsAt150TokensWithAWarning) {
  Loaded loaded;
  // The capture must exist before recognise runs, or the warning would be missed.
  testsupport::LogCapture capture;
  const Schedule schedule = everyFrame(187);
  const auto result = loaded.recognise(schedule);
  tonesets::expectTranscript(result, loaded.set.expect(schedule, 150));
  EXPECT_EQ(result.tokenTimings->size(), 150u);
  EXPECT_TRUE(capture.contains({"WARN", "TDT",
                                "Token limit of 150 reached in the window starting at global frame "
                                "0; frames from 150 on are not decoded"}));
}

// After one recognition, the stored state for both the microphone and the system source must equal
// the set's state after a single decoder run on token 0, with no last token or time jump kept.
TEST(Recognition, StatesArePrimedAfterARecognition) {
  for (const auto& layout : {Layout::v2(), Layout::fused()}) {
    SCOPED_TRACE(layout.name);
    Loaded loaded(ToneSetOptions{layout});
    loaded.recognise(Schedule::parse("_:3 hel:3 lo:2 _:8"));
    const auto reference = loaded.set.decoderStateAfter({0});
    for (auto source : {korvane::AudioSource::microphone, korvane::AudioSource::system}) {
      const auto state = loaded.manager->decoderState(source);
      EXPECT_FALSE(state.lastToken);
      EXPECT_FALSE(state.timeJump);
      // Checking the count first keeps the element loop inside both the stored arrays and the
      // reference vectors.
      ASSERT_EQ(state.hiddenState->count(), static_cast<std::int64_t>(reference.h.size()));
      for (std::size_t i = 0; i < reference.h.size(); ++i) {
        ASSERT_NEAR(state.hiddenState->value(static_cast<std::int64_t>(i)), reference.h[i], 1e-5)
            << i;
        ASSERT_NEAR(state.cellState->value(static_cast<std::int64_t>(i)), reference.c[i], 1e-5)
            << i;
      }
    }
  }
}

// Long schedules span many windows; timings are not compared exactly, but the transcript, the
// duration in seconds at 16000 samples per second and the progress stream are.
TEST(Recognition, LongRecordingsDecodeAcrossEveryWindowSeam) {
  struct Case {
    const char* name;
    Layout layout;
    std::int64_t frames;
    std::uint64_t seed;
    std::vector<std::string> pieces;  // empty: all of the set's
    forge::RandomScheduleOptions options;
  };
  const forge::RandomScheduleOptions sparse{};
  // Two pieces, short tones, short gaps: the same tokens recur within a second of a seam.
  const forge::RandomScheduleOptions dense{1, 2, 1, 3};
  // One-frame tones with at most two frames between them.
  const forge::RandomScheduleOptions denser{1, 1, 0, 2};
  const Case cases[] = {
      {"16 seconds", Layout::v2(), 200, 21, {}, sparse},
      {"45 seconds", Layout::v2(), 563, 22, {}, sparse},
      {"60 seconds, repeated tokens", Layout::v2(), 750, 23, {"hel", "lo"}, dense},
      {"60 seconds, a token every two frames",
       Layout::v2(),
       750,
       1002,
       {"hel", "lo", "wor"},
       denser},
      {"5 minutes", Layout::v2(), 3750, 24, {}, sparse},
      {"30 seconds, v3", Layout::v3(), 375, 25, {}, sparse},
  };
  // The loaded set is kept across cases and rebuilt only when the layout changes, so consecutive
  // v2 cases share one manager.
  std::unique_ptr<Loaded> loaded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!loaded || loaded->set.layout() != c.layout)
      loaded = std::make_unique<Loaded>(ToneSetOptions{c.layout});
    const auto names = c.pieces.empty() ? tonesets::pieceNames(loaded->set) : c.pieces;
    const Schedule schedule = Schedule::random(names, c.frames, c.seed, c.options);
    // The progress session is opened before recognising so that every value the recognition emits,
    // from the first, is queued for reading afterwards.
    auto session = loaded->manager->progressEmitter()->ensureSession();
    const auto result = loaded->recognise(schedule);
    tonesets::expectTranscript(result, loaded->set.expect(schedule), /*exactTimings=*/false);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(schedule.sampleCount()) / 16000);
    // The session rose from 0 to 1 and ended.
    std::vector<double> progress;
    while (auto value = session->next()) progress.push_back(*value);
    // At least a start, one intermediate value and an end: the sequence must start at exactly 0,
    // end at exactly 1 and never go down.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Waiting for background work here keeps one case's tasks from running into the next case.
    korvane::BackgroundTasks::shared().drain();
  }
}

// Each fault must surface as a processingFailed ASRError whose description matches exactly.
TEST(Recognition, EveryModelFaultEndsInItsError) {
  using forge::Fault;
  using forge::ModelRole;
  struct Case {
    Fault fault;
    std::string description;
  };
  const Case cases[] = {
      {Fault::durationBinOutOfRange(), "ASR processing failed: Duration bin index out of range: 5"},
      {Fault::decoderOutputShape(),
       "ASR processing failed: Decoder projection time axis must be 1: [1, 640, 2]"},
      {Fault::encoderOutputFloat16(),
       "ASR processing failed: Unsupported encoder output type: Float16"},
      {Fault::missingOutput(ModelRole::encoder, "encoder"),
       "ASR processing failed: Invalid encoder output"},
      {Fault::missingOutput(ModelRole::encoder, "encoder_length"),
       "ASR processing failed: Invalid encoder output length"},
      {Fault::missingOutput(ModelRole::decoder, "decoder"),
       "ASR processing failed: Invalid decoder output"},
      {Fault::missingOutput(ModelRole::joint, "token_id"),
       "ASR processing failed: Joint decision output missing token_id"},
      {Fault::missingOutput(ModelRole::joint, "token_prob"),
       "ASR processing failed: Joint decision output missing token_prob"},
      {Fault::missingOutput(ModelRole::joint, "duration"),
       "ASR processing failed: Joint decision output missing duration"},
      {Fault::unprovidedEncoderInput(),
       "ASR processing failed: Missing required encoder input: attention_mask. Available inputs: "
       "mel, "
       "mel_length, fallback inputs: audio_length, audio_signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ToneSetOptions options;
    options.fault = c.fault;
    // The set's loader refuses most of these sets; recognition keeps its own checks for a set
    // that reaches it all the same.
    Loaded loaded(options, tonesets::Checks::none);
    // If recognise throws an exception of another type, it is not caught here and gtest reports it
    // as a failure of this case.
    try {
      loaded.recognise(Schedule::parse("_:3 hel:3 lo:2 _:8"));
      ADD_FAILURE() << "no error";
    } catch (const korvane::ASRError& e) {
      EXPECT_EQ(e.kind(), korvane::ASRError::Kind::processingFailed);
      EXPECT_EQ(e.localizedDescription(), c.description);
    }
  }
}

// This fault must come back as the runtime's own platform::Error; an ASRError counts as a failure
// too, and its description is reported.
TEST(Recognition, AJointOutputOfTwoElementsIsRefusedByTheRuntime) {
  ToneSetOptions options;
  options.fault = forge::Fault::jointOutputTwoElements("token_prob");
  Loaded loaded(options);
  try {
    loaded.recognise(Schedule::parse("_:3 hel:3 lo:2 _:8"));
    ADD_FAILURE() << "no error";
  } catch (const korvane::ASRError& e) {
    ADD_FAILURE() << e.localizedDescription();
  } catch (const platform::Error& e) {
    // The [1, 1, 1] backing does not fit; the runtime's error passes through unchanged.
    EXPECT_EQ(e.domain(), "com.apple.CoreML");
    EXPECT_THAT(e.localizedDescription(), testing::HasSubstr("token_prob"));
  }
}

// A model failing on a chosen call, with encoder call 1, decoder call 3 and joint call 4, must
// still return the pooled audio array and clear the decoder state.
TEST(Recognition, AFailedRecognitionGivesBackThePoolArrayAndResetsTheStates) {
  const std::pair<forge::ModelRole, std::int64_t> failures[] = {
      {forge::ModelRole::encoder, 1}, {forge::ModelRole::decoder, 3}, {forge::ModelRole::joint, 4}};
  for (const auto& [role, call] : failures) {
    SCOPED_TRACE(std::string(forge::roleName(role)) + " call " + std::to_string(call));
    ToneSetOptions options;
    options.fault = forge::Fault::failOnCall(role, call);
    Loaded loaded(options);
    // The cache's count of float32 [1, 240000] arrays is taken before the failing run and must be
    // the same after it.
    const auto pooled = korvane::sharedMLArrayCache().cachedCount(
        {1, 240000}, platform::MLMultiArrayDataType::float32);
    EXPECT_THROW(loaded.recognise(Schedule::parse("_:3 hel:3 lo:2 wor:2 _:8")), platform::Error);
    EXPECT_EQ(korvane::sharedMLArrayCache().cachedCount({1, 240000},
                                                        platform::MLMultiArrayDataType::float32),
              pooled);
    // Only the microphone state is checked: no last token, predictor output or time jump, and a
    // zero hidden state.
    const auto state = loaded.manager->decoderState(korvane::AudioSource::microphone);
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
    // The loop reads count() from the stored array itself, so no shape for the hidden state is
    // assumed.
    for (std::int64_t i = 0; i < state.hiddenState->count(); ++i) {
      ASSERT_EQ(state.hiddenState->value(i), 0) << i;
    }
    // The next recognition starts afresh.
    EXPECT_EQ(loaded.recognise(Schedule::parse("_:3 hel:3 lo:2 _:8")).text, "hello");
  }
}

// An encoder length of 0 or 1 frame gives empty text with confidence 0.1 rather than an error.
TEST(Recognition, EncoderLengthsOfAFrameOrLessGiveAnEmptyResult) {
  for (std::int32_t length : {0, 1}) {
    SCOPED_TRACE(length);
    ToneSetOptions options;
    // The fault only overrides the reported encoder length; the same schedule used elsewhere
    // decodes to "hello".
    options.fault = forge::Fault::encoderLength(length);
    Loaded loaded(options);
    const auto result = loaded.recognise(Schedule::parse("_:3 hel:3 lo:2 _:8"));
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.confidence, 0.1f);
  }
}

}  // namespace
