/*
 * Exercises the chunked reader of long audio: mergeChunks joining the timed tokens of two
 * overlapping windows, the fixed window sizes, and process() walking a buffer through scripted
 * models. The scripted set records each window's audio_length and first sample, so the tests see
 * exactly which samples each window covered. In these cases process() reports a fraction done
 * after each window but the last.
 */
#include "engine/ASR/ChunkProcessor.hpp"

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/BackgroundTasks.hpp"
#include "tests/engine/ASR/ScriptedModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace korvane {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using Token = ChunkProcessor::TimedToken;

// (id, frame) pairs as tokens.
std::vector<Token> tokens(std::initializer_list<std::pair<std::int64_t, std::int64_t>> list) {
  std::vector<Token> out;
  // Every token gets the same last two fields, so equality in the cases below turns on id and
  // frame alone.
  for (const auto& [id, frame] : list) out.push_back({id, frame, 0.9f, 1});
  return out;
}

TEST(ChunkProcessorMerge, JoinsNeighbouringWindows) {
  // Letters stand for distinct ids 1 to 10, so each case reads as a sequence of symbols.
  enum : std::int64_t { A = 1, B, C, D, E, K, Q, X, Y, Z };
  struct Case {
    const char* name;
    std::vector<Token> left;
    std::vector<Token> right;
    // Frame at which the right window's own audio begins.
    std::int64_t rightWindowStart;
    std::vector<Token> merged;
  };
  const Case cases[] = {
      {"agreeing run", tokens({{A, 100}, {B, 110}, {C, 120}, {D, 130}}),
       tokens({{B, 110}, {C, 120}, {D, 130}, {E, 140}}), 105,
       tokens({{A, 100}, {B, 110}, {C, 120}, {D, 130}, {E, 140}})},
      {"common subsequence keeps the longer gap", tokens({{A, 100}, {B, 110}, {X, 115}, {C, 120}}),
       tokens({{B, 110}, {Y, 113}, {Z, 116}, {C, 120}}), 100,
       tokens({{A, 100}, {B, 110}, {Y, 113}, {Z, 116}, {C, 120}})},
      {"equal runs: the first one", tokens({{A, 100}, {B, 101}, {A, 102}, {B, 103}}),
       tokens({{A, 100}, {B, 101}, {Q, 120}}), 100, tokens({{A, 100}, {B, 101}, {Q, 120}})},
      {"too few to match: cut in the middle", tokens({{A, 100}, {B, 110}, {C, 120}}),
       tokens({{K, 112}}), 105, tokens({{A, 100}, {B, 110}})},
      {"no overlap in time", tokens({{A, 100}}), tokens({{B, 102}}), 101,
       tokens({{A, 100}, {B, 102}})},
      {"empty right", tokens({{A, 100}}), {}, 90, tokens({{A, 100}})},
      {"empty left", {}, tokens({{A, 100}}), 90, tokens({{A, 100}})},
      // Same ids 12 frames (0.96 s) apart still match; 13 frames (1.04 s) do not.
      {"12 frames apart match", tokens({{A, 100}, {B, 104}, {X, 116}}),
       tokens({{A, 112}, {B, 116}, {C, 125}}), 110, tokens({{A, 100}, {B, 104}, {C, 125}})},
      {"13 frames apart do not", tokens({{A, 100}, {B, 104}, {X, 116}}),
       tokens({{A, 113}, {B, 117}, {C, 125}}), 110,
       tokens({{A, 100}, {B, 104}, {B, 117}, {C, 125}})},
      // Of equally long runs the one closest in time wins, not the first found.
      {"equal runs: the closest one", tokens({{A, 100}, {B, 104}, {A, 108}, {B, 112}}),
       tokens({{A, 108}, {B, 112}, {Q, 120}}), 106,
       tokens({{A, 100}, {B, 104}, {A, 108}, {B, 112}, {Q, 120}})},
      // A repeated token near the seam pairs with its own occurrence, not one 12 frames on.
      {"common subsequence: the closest pairing",
       tokens({{1, 793}, {18, 797}, {5, 801}, {12, 804}, {6, 812}, {9, 819}}),
       tokens({{6, 812}, {9, 819}, {10, 826}, {9, 831}, {2, 840}, {1, 844}}), 805,
       tokens({{1, 793},
               {18, 797},
               {5, 801},
               {12, 804},
               {6, 812},
               {9, 819},
               {10, 826},
               {9, 831},
               {2, 840},
               {1, 844}})},
      // Left tokens before the right window's own audio cannot be matched and do not
      // raise the number of pairs required.
      {"pairs required only where both windows hear",
       tokens({{3, 2}, {3, 14}, {1, 16}, {2, 19}, {1, 26}, {1, 36}}),
       tokens({{1, 26}, {1, 36}, {1, 45}}), 20,
       tokens({{3, 2}, {3, 14}, {1, 16}, {2, 19}, {1, 26}, {1, 36}, {1, 45}})},
      // A token exactly at the cut comes from one window only.
      {"token at the cut", tokens({{A, 60}, {B, 100}}), tokens({{Y, 99}, {B, 100}, {Z, 103}}), 99,
       tokens({{A, 60}, {B, 100}, {Z, 103}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traced: with B, C and D agreeing, one copy of them is kept and E is appended. With no pair
    // found, the tokens split at a cut inside the overlap: in the too-few case K at 112 and C at
    // 120 both fall on the losing side, which puts the cut between those frames. In the
    // token-at-the-cut case the shared B at 100 appears once.
    EXPECT_EQ(ChunkProcessor::mergeChunks(c.left, c.right, c.rightWindowStart), c.merged);
  }
}

TEST(ChunkProcessor, WindowGeometry) {
  // 238080 samples is 14.88 s at 16 kHz and the overlap of 32000 is 2 s; the stride is their
  // difference, 238080 - 32000 = 206080.
  EXPECT_EQ(ChunkProcessor::chunkSamples(), 238080);
  EXPECT_EQ(ChunkProcessor::overlapSamples(), 32000);
  EXPECT_EQ(ChunkProcessor::strideSamples(), 206080);
}

TEST(ChunkProcessor, ReadsOverlappingWindowsWithContextAndReportsProgress) {
  struct Case {
    std::int64_t samples;
    std::vector<std::int64_t> windowLengths;  // "audio_length" of each window, context included
    std::vector<float> firstSamples;          // index of each window's first sample
    std::vector<double> progress;
  };
  // Each window after the first starts 1280 samples before its stride: 204800 = 206080 - 1280 and
  // 410880 = 2 * 206080 - 1280. Later windows are 1280 longer, 239360, and the last is cut to what
  // remains, as in 240001 - 204800 = 35201. 444160 ends exactly at the second window's end, so one
  // more sample adds a third.
  const Case cases[] = {
      {240001, {238080, 35201}, {0, 204800}, {238080.0 / 240001}},
      {444160, {238080, 239360}, {0, 204800}, {238080.0 / 444160}},
      {444161,
       {238080, 239360, 33281},
       {0, 204800, 410880},
       {238080.0 / 444161, 444160.0 / 444161}},
      {480000, {238080, 239360, 69120}, {0, 204800, 410880}, {0.496, 444160.0 / 480000}},
  };
  auto set = scripted::makeSet([](std::int64_t, std::int64_t) {
    // Every decoding step gets the same scripted answer, for which the test expects empty text;
    // only the windows are under test.
    return scripted::Answer{1024, 0.5f, 1};
  });
  AsrManager manager;
  manager.initialize(set.models());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> audio(static_cast<std::size_t>(c.samples));
    // Each sample equals its index, which float represents exactly at these sizes, so a window's
    // first sample value gives its start.
    std::iota(audio.begin(), audio.end(), 0.0f);
    // Owning a copy, or reading the caller's samples in place: the same windows.
    for (bool borrowed : {false, true}) {
      SCOPED_TRACE(borrowed ? "borrowed" : "owned");
      // The recorders are shared by every run and must be emptied before each one.
      set.audioLengths->clear();
      set.firstSamples->clear();
      std::vector<double> progress;
      ChunkProcessor processor =
          borrowed ? ChunkProcessor(std::span<const float>(audio)) : ChunkProcessor(audio);
      const auto result = processor.process(manager, std::chrono::steady_clock::now(),
                                            [&](double fraction) { progress.push_back(fraction); });
      EXPECT_EQ(*set.audioLengths, c.windowLengths);
      EXPECT_EQ(*set.firstSamples, c.firstSamples);
      EXPECT_THAT(progress, Pointwise(DoubleNear(1e-12), c.progress));
      // Duration is the sample count over 16000, e.g. 480000 samples give 30 s.
      EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000);
      EXPECT_EQ(result.text, "");
    }
  }
  // Drains the shared background queue so work queued during processing finishes before the test
  // ends.
  BackgroundTasks::shared().drain();
}

}  // namespace
}  // namespace korvane
