// Tone sets decode through the real four-model road into exactly the transcript the
// forge predicts for them.
#include "tools/forge/ToneSet.hpp"

#include "platform/base/Error.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/forge/ReferenceDecoding.hpp"
#include "tools/forge/Resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using forge::Layout;
using forge::Schedule;
using forge::ToneSet;
using forge::ToneSetOptions;

// Each name:count holds a piece for that many 80 ms frames, and _ is silence. Here hel starts at
// frame 3, lo at 6, wor at 9, ld at 15 and . at 16.
const char* kHelloWorld = "_:3 hel:3 lo:2 _:1 wor:4 _:2 ld:1 .:2 _:8";
// A pair, a zero pair, a piece following itself without a gap, a low-score token, a tone
// at frame 0 and a last token in the very last frame.
const char* kEveryKind = "jumps:2 _:1 over:3 lo:1 lo:2 _:2 hmm:3 _:1 ?:2 .:1";

// The alphabet a layout gives by default, as names for Schedule::random.
std::vector<std::string> standardNames(const Layout& layout) {
  std::vector<std::string> names;
  for (const auto& piece : ToneSet::standardPieces(layout)) names.push_back(piece.name);
  return names;
}

TEST(ToneSetTest, ExpectedTranscriptFollowsTheSchedule) {
  const ToneSet set;
  const forge::Transcript transcript = set.expect(Schedule::parse(kHelloWorld));
  EXPECT_EQ(transcript.text, "hello world.");
  // A duration runs to the next token, counting silence: lo is 2 frames plus 1 silent, giving 3.
  // It stops at 4, though: wor has 4 frames plus 2 silent, and . has 8 silent frames after it, and
  // both get 4.
  EXPECT_EQ(transcript.frames(), (std::vector<std::int64_t>{3, 6, 9, 15, 16}));
  EXPECT_EQ(transcript.durations(), (std::vector<std::int64_t>{3, 3, 4, 1, 4}));
  // The start is frame × 0.08 and the end is start + duration × 0.08. For wor: 9 × 0.08 = 0.72 and
  // 0.72 + 4 × 0.08 = 1.04.
  const double timings[][2] = {
      {0.24, 0.48}, {0.48, 0.72}, {0.72, 1.04}, {1.20, 1.28}, {1.28, 1.60}};
  ASSERT_EQ(transcript.tokens.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(transcript.tokens[i].startSeconds, timings[i][0], 1e-9);
    EXPECT_NEAR(transcript.tokens[i].endSeconds, timings[i][1], 1e-9);
  }
  EXPECT_EQ(transcript.tokens[0].token, " hel");
  EXPECT_NEAR(transcript.confidence, 0.993748, 1e-6);

  const forge::Transcript kinds = set.expect(Schedule::parse(kEveryKind));
  EXPECT_EQ(kinds.text, "jumps overlolo hmm?.");
  // Nine tokens come from eight pieces. jumps and over each give two tokens at one frame, the
  // first of them with duration 0; the last token sits in frame 17, the final frame.
  EXPECT_EQ(kinds.frames(), (std::vector<std::int64_t>{0, 0, 3, 3, 6, 7, 11, 15, 17}));
  EXPECT_EQ(kinds.durations(), (std::vector<std::int64_t>{0, 3, 0, 1, 1, 4, 4, 2, 4}));
  // The two "lo" are the piece's two variants: same text, other ids.
  EXPECT_NE(kinds.tokens[4].tokenId, kinds.tokens[5].tokenId);
  EXPECT_EQ(kinds.tokens[4].piece, kinds.tokens[5].piece);
  // A zero-duration token ends where the next one starts, at least 80 ms after its start.
  EXPECT_NEAR(kinds.tokens[0].endSeconds, 0.08, 1e-9);
  // The third argument of kEveryKind's schedule is hmm, its low-score token.
  EXPECT_NEAR(kinds.tokens[6].probability, 0.019237, 1e-6);

  EXPECT_NEAR(ToneSet(ToneSetOptions{Layout::v3()}).probability(12), 0.952079, 1e-6);
  // With 2, the transcript ends after hel and lo.
  EXPECT_EQ(set.expect(Schedule::parse(kHelloWorld), 2).text, "hello");
  // A schedule of silence alone yields exactly 0.1f, since it is compared for equality.
  EXPECT_EQ(set.expect(Schedule::parse("_:20")).confidence, 0.1f);
}

// Each case must be refused when the ToneSet is built, not later when it is written or
// synthesized.
TEST(ToneSetTest, AlphabetsThatCannotWorkAreRefused) {
  struct Case {
    const char* name;
    std::vector<forge::Piece> pieces;
  };
  const Case cases[] = {
      {"repeated name", {forge::Piece::single("a", "a"), forge::Piece::single("a", "b")}},
      {"silence name", {forge::Piece::single("_", "a")}},
      {"pair with one text", {{"p", forge::PieceKind::pair, {"a"}, 12, {}}}},
      {"zero score", {forge::Piece::single("a", "a", 0)}},
      {"id of the blank", {forge::Piece::single("a", "a").withIds({1, 1024})}},
      {"repeated id",
       {forge::Piece::single("a", "a").withIds({5, 6}),
        forge::Piece::single("b", "b").withIds({6, 7})}},
      {"too many pieces", std::vector<forge::Piece>(33, forge::Piece::single("x", "x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToneSetOptions options;
    options.pieces = c.pieces;
    EXPECT_THROW(ToneSet{options}, platform::Error);
  }
  // An unknown name is caught only at synthesis, since the default alphabet is fine.
  EXPECT_THROW(ToneSet().synthesize(Schedule::parse("nope:3")), platform::Error);
}

struct SetCase {
  const char* name;
  ToneSetOptions options;
};

// Four sets: v2, v3 with an object vocabulary, fused, and default options with both encoder and
// decoder time-major.
std::vector<SetCase> setCases() {
  ToneSetOptions timeMajor;
  timeMajor.encoderTimeMajor = true;
  timeMajor.decoderTimeMajor = true;
  ToneSetOptions objectVocabulary{Layout::v3()};
  objectVocabulary.vocabularyForm = forge::VocabularyForm::object;
  return {
      {"v2", ToneSetOptions{Layout::v2()}},
      {"v3", objectVocabulary},
      {"fused", ToneSetOptions{Layout::fused()}},
      {"v2 time-major encoder and decoder", timeMajor},
  };
}

// The set is written to disk, loaded back with forgetest::LoadedSet, and fed its own synthesized
// audio. The ids, frames and durations must then match expect() exactly.
TEST(ToneSetTest, FrameAlignedRecordingsDecodeExactlyAsExpected) {
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.name);
    const ToneSet set(c.options);
    testsupport::TempDir store;
    const auto folder = set.write(store.path());
    // write() returns the layout's folder inside the given store.
    ASSERT_EQ(folder, store.path() / set.layout().folderName);
    forgetest::LoadedSet loaded(folder, set.layout());
    // A token at every frame of a full window, back to back.
    const Schedule dense = Schedule::random(standardNames(set.layout()), 187, 7, {1, 1, 0, 0});
    const Schedule schedules[] = {Schedule::parse(kHelloWorld), Schedule::parse(kEveryKind),
                                  Schedule::random(standardNames(set.layout()), 187, 42), dense};
    for (const auto& schedule : schedules) {
      SCOPED_TRACE(schedule.toString());
      const forge::Transcript expected = set.expect(schedule);
      const forgetest::Decoded decoded = loaded.recognise(set.synthesize(schedule));
      EXPECT_EQ(decoded.ids, expected.tokenIds());
      EXPECT_EQ(decoded.frames, expected.frames());
      EXPECT_EQ(decoded.durations, expected.durations());
      ASSERT_EQ(decoded.probabilities.size(), expected.tokens.size());
      for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
        // Only probabilities get a tolerance, here 2e-6.
        EXPECT_NEAR(decoded.probabilities[i], expected.tokens[i].probability, 2e-6)
            << "token " << i;
      }
      // The LSTM state went through h_out/c_out into the backed arrays at every run.
      const forge::DecoderStateValues reference = set.decoderStateAfter(decoded.fed);
      ASSERT_EQ(decoded.h.size(), reference.h.size());
      double largest = 0;
      for (std::size_t i = 0; i < reference.h.size(); ++i) {
        ASSERT_NEAR(decoded.h[i], reference.h[i], 1e-4) << "h " << i;
        ASSERT_NEAR(decoded.c[i], reference.c[i], 1e-4) << "c " << i;
        largest = std::max(largest, std::abs(double(reference.h[i])));
      }
      // Guards against a vacuous pass: if every h were near zero, a state that never moved would
      // match too.
      EXPECT_GT(largest, 0.1);
    }
  }
}

TEST(ToneSetTest, RecordingsOffTheFrameGridStillDecodeIntoTheirText) {
  // Tones of at least three frames with silence between them, every piece kind.
  const Schedule schedule = Schedule::parse(
      "_:4 hel:3 _:2 lo:4 _:2 wor:3 _:3 ld:3 _:2 jumps:4 _:2 over:3 _:2 jumps:3 _:2 .:3 _:5");
  struct Case {
    const char* name;
    double offsetSeconds;
    double stretch;
  };
  // The offsets are 0.02 s and 0.039 s against 0.08 s frames, so a quarter frame and just under
  // half of one. The stretches are about ±3 %.
  const Case cases[] = {
      {"a quarter frame late", 0.02, 1.0},
      {"just under half a frame late", 0.039, 1.0},
      {"drifting slower", 0.011, 1.031},
      {"drifting faster", 0.057, 0.973},
  };
  for (const auto& layout : {Layout::v2(), Layout::v3()}) {
    const ToneSet set(ToneSetOptions{layout});
    testsupport::TempDir store;
    forgetest::LoadedSet loaded(set.write(store.path()), layout);
    const forge::Transcript expected = set.expect(schedule);
    for (const auto& c : cases) {
      SCOPED_TRACE(layout.name + " " + c.name);
      forge::SynthesisOptions options;
      // Synthesized at 48 kHz and resampled to 16 kHz, with seeded noise, so the recording is
      // repeatable yet not an exact frame-grid signal.
      options.sampleRate = 48000;
      options.startOffsetSeconds = c.offsetSeconds;
      options.stretch = c.stretch;
      options.noiseAmplitude = 0.01;
      options.noiseSeed = 7;
      const auto recording =
          forge::Resampler::resample(set.synthesize(schedule, options), 48000, 16000);
      const forgetest::Decoded decoded = loaded.recognise(recording);
      EXPECT_EQ(decoded.ids, expected.tokenIds());
      // Each token lands within a frame of its place on the grid, shifted by the offset.
      ASSERT_EQ(decoded.frames.size(), expected.tokens.size());
      for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
        // Where the token now starts. For hel, at frame 4 or 0.32 s, while drifting slower: 0.011
        // + 0.32 × 1.031 ≈ 0.341 s, which is about frame 4.26.
        const double seconds = c.offsetSeconds + expected.tokens[i].startSeconds * c.stretch;
        EXPECT_NEAR(static_cast<double>(decoded.frames[i]), seconds / forge::kFrameSeconds, 1.0)
            << "token " << i;
      }
    }
  }
}

}  // namespace
