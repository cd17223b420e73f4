/*
 * Drives TdtDecoderV3::decodeWithTimings against scripted models. The joint answers a token, a
 * probability and a duration bin for each pair of frame and last token, and it records the frames
 * it was asked about. The scripted decoder records the targets it was run on. One Harness keeps a
 * single TdtDecoderState, so repeated decode calls act as consecutive windows. The cases cover
 * emission and timing, where a window starts, early returns, window ends, the last window, encoder
 * bounds, the token and repeat limits, global frame mapping, carried tokens, clamping,
 * cancellation, and the blank 1024 adaptation of V2.
 */
#include "engine/ASR/TDT/TdtDecoderV3.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "engine/ASR/TDT/TdtDecoderV2.hpp"
#include "tests/engine/ASR/ScriptedModels.hpp"
#include "tests/support/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace korvane {
namespace {

using scripted::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// kBlank is the id that the default configuration treats as blank; the decoder is primed on it.
constexpr std::int64_t kHidden = 4;
constexpr std::int64_t kBlank = 8192;

// Answers by (frame, last token); everything else is a blank that moves on one frame.
using Table = std::map<std::pair<std::int64_t, std::int64_t>, Answer>;
// Entries not in the table answer a blank with probability 0.5 and duration bin 1, which moves
// decoding on one frame.
std::function<Answer(std::int64_t, std::int64_t)> byTable(Table table,
                                                          Answer otherwise = {kBlank, 0.5f, 1}) {
  return [table = std::move(table), otherwise](std::int64_t frame, std::int64_t last) {
    auto it = table.find({frame, last});
    return it == table.end() ? otherwise : it->second;
  };
}

// sequenceLength is the length reported with the encoder output, actualFrames the frames to
// decode, context the leading frames to skip, and globalOffset the window's first global frame.
struct Window {
  std::int64_t frames = 10;  // time extent of the encoder output
  std::int64_t sequenceLength = 10;
  std::int64_t actualFrames = 10;
  std::int64_t context = 0;
  bool isLast = false;
  std::int64_t globalOffset = 0;
};

struct Harness {
  explicit Harness(std::function<Answer(std::int64_t, std::int64_t)> script, TdtConfig tdt = {})
      : joint(scripted::makeJoint(std::move(script))) {
    config.encoderHiddenSize = kHidden;
    config.tdtConfig = tdt;
  }

  // A new decoder is made for each call, but the state persists in the harness, so a second call
  // continues from the first.
  TdtHypothesis decode(const Window& w, std::stop_token stop = {}) {
    TdtDecoderV3 decoder(config);
    return decoder.decodeWithTimings(scripted::frameIndexEncoding(kHidden, w.frames),
                                     w.sequenceLength, w.actualFrames, *decoderModel.handle.model,
                                     *joint.handle.model, state, w.context, w.isLast,
                                     w.globalOffset, stop);
  }

  // Frames of every joint call, in the order they were made.
  std::vector<std::int64_t> jointFrames() const {
    std::vector<std::int64_t> frames;
    for (const auto& [frame, last] : *joint.calls) frames.push_back(frame);
    return frames;
  }

  scripted::Decoder decoderModel = scripted::makeDecoder();
  scripted::Joint joint;
  TdtDecoderState state = TdtDecoderState::make();
  ASRConfig config;
};

// Frames 0–2 answer blank. Frame 3 emits 5 with bin 2 and jumps to frame 5, which then emits 6 and
// 7 without moving; frame 6 and later answer blank.
TEST(TdtDecoderV3, EmitsTokensWithFramesDurationsAndConfidences) {
  Harness run(
      byTable({{{3, kBlank}, {5, 0.8f, 2}}, {{5, 5}, {6, 0.7f, 0}}, {{5, 6}, {7, 0.6f, 0}}}));
  const auto hiddenBefore = run.state.hiddenState;

  const auto h = run.decode({});

  EXPECT_THAT(h.ySequence, ElementsAre(5, 6, 7));
  EXPECT_THAT(h.timestamps, ElementsAre(3, 5, 5));
  // The second token at frame 5 with duration 0 is moved on by one frame.
  EXPECT_THAT(h.tokenDurations, ElementsAre(2, 0, 1));
  EXPECT_THAT(h.tokenConfidences, ElementsAre(0.8f, 0.7f, 0.6f));
  EXPECT_FLOAT_EQ(h.score, 0.8f + 0.7f + 0.6f);
  EXPECT_EQ(h.lastToken, 7);
  // Primed on the blank, then fed every emitted token.
  EXPECT_THAT(*run.decoderModel.targets, ElementsAre(kBlank, 5, 6, 7));
  // Each run wrote its new state over the state's own arrays.
  EXPECT_EQ(run.state.hiddenState, hiddenBefore);
  // The scripted decoder folds each target it runs on into the hidden value, so this checks that
  // all four runs' results were kept.
  EXPECT_NEAR(run.state.hiddenState->value(0), 4 + (8192 + 5 + 6 + 7) / 1000.0, 1e-4);
  EXPECT_NEAR(run.state.cellState->value(639), 8, 1e-6);
  EXPECT_EQ(run.state.lastToken, 7);
  EXPECT_EQ(run.state.timeJump, 0);
  ASSERT_TRUE(run.state.predictorOutput);
  // The cached output belongs to the last token emitted, 7.
  EXPECT_EQ(run.state.predictorOutput->value(0), 7);
}

// With no carried jump, decoding starts at the context frame. A jump is added to the context, and
// a negative sum starts at 0: a jump of -3 with context 1 starts at 0, and a jump of 2 with
// context 1 starts at 3.
TEST(TdtDecoderV3, StartFrameFollowsTheCarriedTimeJump) {
  struct Case {
    std::optional<std::int64_t> timeJump;
    std::int64_t context;
    std::int64_t firstFrame;
  };
  const Case cases[] = {{std::nullopt, 1, 1}, {0, 0, 25}, {-3, 1, 0}, {2, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "jump " << c.timeJump.value_or(-99) << " context " << c.context);
    Harness run(byTable({}));
    run.state.timeJump = c.timeJump;
    run.decode({.frames = 30, .sequenceLength = 30, .actualFrames = 29, .context = c.context});
    ASSERT_FALSE(run.joint.calls->empty());
    EXPECT_EQ(run.jointFrames().front(), c.firstFrame);
  }
}

// A sequence length of 1, or no frames to decode, returns an empty hypothesis before any model
// runs and leaves every part of the state as it was.
TEST(TdtDecoderV3, ReturnsEarlyWithoutTouchingTheState) {
  struct Case {
    const char* name;
    Window window;
  };
  const Case cases[] = {
      {"sequence length 1", {.sequenceLength = 1}},
      {"no actual frames", {.actualFrames = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run(byTable({}));
    run.state.lastToken = 9;
    run.state.timeJump = -4;
    resetData(*run.state.hiddenState, 3);
    const auto h = run.decode(c.window);
    EXPECT_TRUE(h.isEmpty());
    EXPECT_TRUE(run.joint.calls->empty());
    EXPECT_TRUE(run.decoderModel.targets->empty());
    EXPECT_EQ(run.state.lastToken, 9);
    EXPECT_EQ(run.state.timeJump, -4);
    EXPECT_EQ(run.state.hiddenState->value(0), 3);
  }
}

// With the default 10 frames, a token whose duration carries it to frame 10 or past it is still
// emitted, and the jump into the next window stays non-negative.
TEST(TdtDecoderV3, KeepsATokenWhoseDurationReachesTheEndOfTheWindow) {
  struct Case {
    const char* name;
    Table table;
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
  };
  const Case cases[] = {
      {"last frame, duration 1", {{{9, kBlank}, {5, 0.9f, 1}}}, {5}, {9}},
      {"two frames before the end, duration 4", {{{7, kBlank}, {5, 0.9f, 4}}}, {5}, {7}},
      {"last frame after a token",
       {{{4, kBlank}, {5, 0.9f, 1}}, {{9, 5}, {6, 0.9f, 2}}},
       {5, 6},
       {4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run(byTable(c.table));
    const auto h = run.decode({});
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, c.frames);
    EXPECT_EQ(run.state.lastToken, c.tokens.back());
    EXPECT_GE(*run.state.timeJump, 0);
  }
}

// After 12 at frame 9 the window is done; on the last window the state is finalized, keeping only
// the last token.
TEST(TdtDecoderV3, LastWindowEmitsNoTokenTwice) {
  // Frame 8 answers 11 unless 11 came last; frame 9 then answers 12. Revisiting
  // frames at the end of the recording would emit 11 a second time.
  Harness run([](std::int64_t frame, std::int64_t last) -> Answer {
    if (frame == 8 && last != 11) return {11, 0.9f, 1};
    if (frame == 9 && last == 11) return {12, 0.9f, 1};
    return {kBlank, 0.5f, 1};
  });
  const auto h = run.decode({.isLast = true});
  EXPECT_THAT(h.ySequence, ElementsAre(11, 12));
  EXPECT_THAT(h.timestamps, ElementsAre(8, 9));
  EXPECT_EQ(run.state.lastToken, 12);
  EXPECT_FALSE(run.state.predictorOutput);
  EXPECT_FALSE(run.state.timeJump);
}

// The frames visited are bounded by the output's time extent of 8, not by the reported 12, so
// frame 7 is the last one read.
TEST(TdtDecoderV3, NeverReadsPastTheFramesTheEncoderGave) {
  // encoder_length claims 12 frames, the output holds 8.
  Harness run(byTable({{{7, kBlank}, {5, 0.9f, 1}}}));
  const auto h = run.decode({.frames = 8, .sequenceLength = 12, .actualFrames = 12});
  EXPECT_THAT(h.ySequence, ElementsAre(5));
  EXPECT_THAT(h.timestamps, ElementsAre(7));
  const auto visited = run.jointFrames();
  EXPECT_EQ(*std::max_element(visited.begin(), visited.end()), 7);
  EXPECT_EQ(run.state.timeJump, 0);
}

// Tokens 100, 101 and 102 come from frames 0, 1 and 2. The warning names 322 + 3 = 325 as the
// first global frame left undecoded.
TEST(TdtDecoderV3, TokenCapEndsTheWindowWithAWarning) {
  TdtConfig tdt;
  tdt.maxTokensPerChunk = 3;
  // A new token at every frame.
  Harness run([](std::int64_t frame, std::int64_t) { return Answer{100 + frame, 0.9f, 1}; }, tdt);
  testsupport::LogCapture capture;
  const auto h = run.decode({.globalOffset = 322});
  EXPECT_THAT(h.ySequence, ElementsAre(100, 101, 102));
  EXPECT_EQ(run.state.timeJump, 4 - 10);
  EXPECT_THAT(
      capture.lines(),
      testing::Contains(testsupport::LogLine{
          "WARN", "TDT",
          "Token limit of 3 reached in the window starting at global frame 322; frames from 325 on "
          "are not decoded"}));
}

// With one symbol allowed per step, a duration-0 token still advances one frame. At frame 9 that
// reaches the window end, so the jump is 0.
TEST(TdtDecoderV3, RepeatLimitAlwaysMovesTimeOn) {
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 1;
  // Frames 1 and 9 (the last) answer a fresh token of duration 0 whatever came before.
  Harness run(
      [](std::int64_t frame, std::int64_t last) -> Answer {
        if (frame == 1 || frame == 9) return {last == 20 ? 21 : 20, 0.9f, 0};
        return {kBlank, 0.5f, 1};
      },
      tdt);
  const auto h = run.decode({});
  // Each token is moved on by one frame; at the last frame that ends the window.
  EXPECT_THAT(h.ySequence, ElementsAre(20, 21));
  EXPECT_THAT(h.timestamps, ElementsAre(1, 9));
  EXPECT_EQ(run.state.timeJump, 0);
}

// Frames map to global frame offset + frame − context, so 1 → 161 and 186 → 346. With context 1
// and 186 actual frames, frames 1..186 are visited and the scripted token at 187 is never reached.
TEST(TdtDecoderV3, LaterWindowsMapFramesPastTheirContext) {
  Harness run(
      byTable({{{1, kBlank}, {5, 0.9f, 1}}, {{186, 5}, {6, 0.9f, 1}}, {{187, 6}, {7, 0.9f, 1}}}));
  const auto h = run.decode({.frames = 188,
                             .sequenceLength = 188,
                             .actualFrames = 186,
                             .context = 1,
                             .globalOffset = 161});
  EXPECT_THAT(h.ySequence, ElementsAre(5, 6));
  EXPECT_THAT(h.timestamps, ElementsAre(161, 346));
  const auto visited = run.jointFrames();
  EXPECT_EQ(visited.front(), 1);
  EXPECT_EQ(*std::max_element(visited.begin(), visited.end()), 186);
}

// This token is carried as the last token with no cached predictor output.
TEST(TdtDecoderV3, SomeTokensAreCarriedWithoutACachedOutput) {
  Harness run(byTable({{{8, kBlank}, {7948, 0.9f, 1}}}));
  run.decode({});
  EXPECT_EQ(run.state.lastToken, 7948);
  EXPECT_FALSE(run.state.predictorOutput);
  EXPECT_EQ(run.state.timeJump, 0);

  // The next window starts by running the decoder on that token, without priming.
  run.state.timeJump.reset();
  run.decoderModel.targets->clear();
  run.decoderModel.firstHiddenSeen->clear();
  const double hidden = run.state.hiddenState->value(0);
  run.decode({});
  ASSERT_FALSE(run.decoderModel.targets->empty());
  EXPECT_EQ(run.decoderModel.targets->front(), 7948);
  EXPECT_NEAR(run.decoderModel.firstHiddenSeen->front(), hidden, 1e-6);
}

// A NaN probability is recorded as 0 and 1.5 as 1. A duration bin of 5 has no entry and fails the
// decode.
TEST(TdtDecoderV3, ClampsProbabilitiesAndRefusesUnknownDurationBins) {
  Harness clamped(byTable({{{2, kBlank}, {5, std::nanf(""), 1}}, {{4, 5}, {6, 1.5f, 1}}}));
  const auto h = clamped.decode({});
  EXPECT_THAT(h.tokenConfidences, ElementsAre(0.0f, 1.0f));

  Harness broken(byTable({{{2, kBlank}, {5, 0.9f, 5}}}));
  try {
    broken.decode({});
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.localizedDescription(),
              "ASR processing failed: Duration bin index out of range: 5");
  }
}

// The stop is requested inside frame 3's joint call, so no frame after 3 is asked for before the
// decode throws.
TEST(TdtDecoderV3, StopsAtTheNextCheckOnceCancelled) {
  std::stop_source stop;
  Harness run([&stop](std::int64_t frame, std::int64_t) {
    if (frame == 3) stop.request_stop();
    return Answer{kBlank, 0.5f, 1};
  });
  EXPECT_THROW(run.decode({}, stop.get_token()), CancellationError);
  EXPECT_EQ(run.jointFrames().back(), 3);
}

// adaptConfigForV2 sets the blank to 1024 and turns streaming on. A configuration that already has
// blank 1024 comes back unchanged, even with streaming off.
TEST(TdtDecoderV2, DecodesWithBlank1024) {
  ASRConfig v3Config;
  v3Config.encoderHiddenSize = kHidden;
  v3Config.streamingEnabled = false;
  const auto adapted = TdtDecoderV2::adaptConfigForV2(v3Config);
  EXPECT_EQ(adapted.tdtConfig.blankId, 1024);
  EXPECT_EQ(adapted.encoderHiddenSize, kHidden);
  EXPECT_TRUE(adapted.streamingEnabled);

  auto already = adapted;
  already.streamingEnabled = false;
  EXPECT_EQ(TdtDecoderV2::adaptConfigForV2(already), already);

  auto decoderModel = scripted::makeDecoder();
  auto joint = scripted::makeJoint([](std::int64_t frame, std::int64_t last) {
    return frame == 2 && last == 1024 ? Answer{5, 0.9f, 1} : Answer{1024, 0.5f, 1};
  });
  auto state = TdtDecoderState::make();
  TdtDecoderV2 decoder(v3Config);
  const auto h = decoder.decodeWithTimings(scripted::frameIndexEncoding(kHidden, 6), 6, 6,
                                           *decoderModel.handle.model, *joint.handle.model, state);
  EXPECT_THAT(h.ySequence, ElementsAre(5));
  EXPECT_THAT(*decoderModel.targets, ElementsAre(1024, 5));
}

}  // namespace
}  // namespace korvane
